#pragma once

// Our own crash dump: written from a fatal-signal handler with nothing but
// async-signal-safe calls, read back by the reporter copy.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "crash/report.hpp"

namespace device_manager::crash {

inline constexpr std::size_t dump_stack_bytes = 32 * 1024;
inline constexpr std::size_t dump_register_slots = 40;

struct DumpHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t arch;  // 1 x86_64, 2 aarch64, 0 other
    std::int32_t signo, code;
    std::int32_t pid, tid;
    std::uint64_t fault_address;
    std::uint64_t pc, sp;
    std::uint32_t register_count;
    std::uint32_t stack_bytes;  // that follow the header, from stack_base up
    std::uint64_t stack_base;
    std::uint64_t registers[dump_register_slots];
};

// Async-signal-safe: the dump of the faulting thread, written whole to `fd`.
// False when the write failed.
bool write_dump(int fd, int signo, const siginfo_t* info, const void* ucontext) noexcept;

// An executable mapping of the dumped process.
struct Module {
    std::string path;
    std::uint64_t start = 0, end = 0, offset = 0;
};
// The executable file mappings of a process (this one by default), from
// its /proc maps; empty when they cannot be read.
std::vector<Module> loaded_modules(const std::string& maps = "/proc/self/maps");
// The size of the whole dump whose first bytes these are, once the header is in.
std::optional<std::size_t> dump_size(std::string_view first_bytes);
device_manager::ordered_json modules_json(const std::vector<Module>& modules);
std::vector<Module> modules_from_json(const device_manager::ordered_json& j);

struct DecodedDump {
    device_manager::ordered_json dump;          // the stored and sent form
    std::vector<Frame> frames;    // the faulting pc, then return addresses found on the stack
    std::string message;          // "fatal signal SIGSEGV (11) at 0x..."
};
// Nothing when `bytes` is not one whole dump.
std::optional<DecodedDump> decode_dump(std::string_view bytes, const std::vector<Module>& modules);

}  // namespace device_manager::crash
