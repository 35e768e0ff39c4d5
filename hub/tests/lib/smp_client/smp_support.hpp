#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/smp_boot_loader.hpp"
#include "smp_client/error.hpp"
#include "smp_client/transfer.hpp"

namespace smp_test {

struct Record {
    smp_client::Level level;
    std::string target;
    std::string message;
};

// Every record the library logs while it lives, debug included.
class LogCapture {
public:
    LogCapture() {
        smp_client::set_log_sink({{}, [this](smp_client::Level level, std::string_view target, std::string_view message) {
                                      std::lock_guard lock(_mutex);
                                      _records.push_back({level, std::string(target), std::string(message)});
                                  }});
    }
    ~LogCapture() { smp_client::set_log_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const {
        std::lock_guard lock(_mutex);
        return _records;
    }
    bool has(smp_client::Level level, std::string_view target, std::string_view message) const {
        for (const Record& r : records())
            if (r.level == level && r.target == target && r.message == message) return true;
        return false;
    }
    std::size_t count_starting(std::string_view prefix) const {
        std::size_t n = 0;
        for (const Record& r : records())
            if (r.message.starts_with(prefix)) ++n;
        return n;
    }

private:
    mutable std::mutex _mutex;
    std::vector<Record> _records;
};

// Long enough for any stalled machine: only a reply that never comes waits
// it out, and the tests that expect one set a short one themselves.
inline constexpr std::uint32_t generous_timeout_s = 30;

inline std::unique_ptr<smp_client::SerialTransport> open_transport(const std::string& path, std::size_t mtu = 128) {
    smp_client::TransportSettings s;
    s.port_name = path;
    s.mtu = mtu;
    s.open_timeout_s = generous_timeout_s;
    s.chunk_timeout_ms = generous_timeout_s * 1000;
    auto t = smp_client::SerialTransport::open(s);
    if (!t) ADD_FAILURE() << t.error().text();
    return t ? std::move(t).value() : nullptr;
}

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// A private directory removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korva-smp-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        _path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    const std::filesystem::path& path() const noexcept { return _path; }

private:
    std::filesystem::path _path;
};

}  // namespace smp_test
