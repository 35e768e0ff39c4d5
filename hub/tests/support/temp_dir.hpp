#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <unistd.h>

namespace hub_test {

// The whole file as bytes; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of a folder, one after another (the program's logs); empty
// when there is no such folder.
inline std::string folder_text(const std::filesystem::path& dir) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) all += file_text(e.path());
    return all;
}

// A private directory removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korva-hub-XXXXXX").string();
        _path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(_path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(_path, ec);
    }
    const std::filesystem::path& path() const noexcept { return _path; }

private:
    std::filesystem::path _path;
};

// Environment changes undone at the end of the test.
class Env {
public:
    ~Env() {
        for (const auto& [k, v] : _saved) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }
    void set(const std::string& k, const std::string& v) {
        save(k);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    void unset(const std::string& k) {
        save(k);
        ::unsetenv(k.c_str());
    }

private:
    void save(const std::string& k) {
        if (_saved.contains(k)) return;
        const char* v = std::getenv(k.c_str());
        _saved[k] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> _saved;
};

}  // namespace hub_test
