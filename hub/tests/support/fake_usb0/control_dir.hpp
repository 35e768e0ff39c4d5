#pragma once

// The test's side of the scripted USB bus preloaded into a program
// (fake_usb0 built as a shared library): the control directory its
// environment names. A device is a file of key=value lines (the members of
// fake_usb0::Device: kind halfkay, rebootor or serial, bus, filename,
// fail_block, boot_fails, ...) on the bus while the file is there; the bus
// writes back what each device was sent, the blocks a boot loader stored and
// a mark when it was started.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

#ifndef KORVA_FAKE_USB0_PRELOAD_LIBRARY
#error "KORVA_FAKE_USB0_PRELOAD_LIBRARY names the preloaded bus"
#endif

namespace hub_test {

class FakeUsbDir {
public:
    FakeUsbDir() { std::filesystem::create_directories(_dir.path() / "devices"); }

    // What a program started with it needs: the preload and the directory
    // (ASan's check that it comes first in the link order cannot hold for a
    // preloaded library).
    std::vector<std::pair<std::string, std::string>> environment() const {
        std::string asan = "verify_asan_link_order=0";
        if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
        return {{"LD_PRELOAD", KORVA_FAKE_USB0_PRELOAD_LIBRARY},
                {"KORVA_FAKE_USB0_DIR", _dir.path().string()},
                {"ASAN_OPTIONS", asan}};
    }

    // Plugs a device in one step (written aside, then renamed).
    void plug(const std::string& name, const std::map<std::string, std::string>& keys) const {
        const auto aside = _dir.path() / ("." + name);
        {
            std::ofstream out(aside);
            for (const auto& [k, v] : keys) out << k << '=' << v << '\n';
        }
        std::filesystem::rename(aside, _dir.path() / "devices" / name);
    }
    void unplug(const std::string& name) const {
        std::error_code ec;
        std::filesystem::remove(_dir.path() / "devices" / name, ec);
    }

    bool booted(const std::string& name) const { return std::filesystem::exists(out(name + ".booted")); }
    // Block address to the bytes it holds.
    std::map<std::uint32_t, std::vector<std::uint8_t>> blocks(const std::string& name) const {
        std::map<std::uint32_t, std::vector<std::uint8_t>> out_blocks;
        std::ifstream in(out(name + ".blocks"));
        std::uint32_t addr = 0;
        std::string hex;
        while (in >> addr >> hex) {
            std::vector<std::uint8_t> bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            out_blocks[addr] = std::move(bytes);
        }
        return out_blocks;
    }
    // One line a transfer: type, request, value, index, length, time-out, data in hex.
    std::vector<std::string> transfers(const std::string& name) const {
        std::vector<std::string> lines;
        std::ifstream in(out(name + ".transfers"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::filesystem::path out(const std::string& file) const { return _dir.path() / "out" / file; }

    TempDir _dir;
};

}  // namespace hub_test
