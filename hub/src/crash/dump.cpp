#include "crash/dump.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "descriptors/descriptors.hpp"

namespace device_manager::crash {

namespace {

constexpr char dump_magic[8] = {'K', 'O', 'R', 'V', 'A', 'D', 'M', 'P'};
constexpr std::size_t page = 4096;

struct Image {
    DumpHeader header;
    unsigned char stack[dump_stack_bytes];
};
// Static: the handler may run on a small alternate stack.
Image image;

bool write_all(int fd, const unsigned char* p, std::size_t n) noexcept {
    while (n > 0) {
        const auto w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void registers(DumpHeader& h, const void* uc) noexcept {
    if (!uc) return;
    const auto* ctx = static_cast<const ucontext_t*>(uc);
#if defined(__x86_64__)
    h.arch = 1;
    h.register_count = NGREG;
    for (int i = 0; i < NGREG; ++i) h.registers[i] = static_cast<std::uint64_t>(ctx->uc_mcontext.gregs[i]);
    h.pc = static_cast<std::uint64_t>(ctx->uc_mcontext.gregs[REG_RIP]);
    h.sp = static_cast<std::uint64_t>(ctx->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    h.arch = 2;
    h.register_count = 34;
    for (int i = 0; i < 31; ++i) h.registers[i] = ctx->uc_mcontext.regs[i];
    h.registers[31] = ctx->uc_mcontext.sp;
    h.registers[32] = ctx->uc_mcontext.pc;
    h.registers[33] = ctx->uc_mcontext.pstate;
    h.pc = ctx->uc_mcontext.pc;
    h.sp = ctx->uc_mcontext.sp;
#else
    (void)ctx;
#endif
}

// Copies the stack from sp up, page by page, until an unmapped page.
std::uint32_t copy_stack(std::uint64_t sp) noexcept {
    if (sp == 0) return 0;
    const std::uint64_t base = sp & ~std::uint64_t{15};
    iovec local{image.stack, dump_stack_bytes};
    iovec remote[dump_stack_bytes / page + 1];
    std::size_t count = 0, total = 0;
    std::uint64_t at = base;
    while (total < dump_stack_bytes) {
        const std::uint64_t page_end = (at | (page - 1)) + 1;
        const std::size_t len = static_cast<std::size_t>(
            page_end - at < dump_stack_bytes - total ? page_end - at : dump_stack_bytes - total);
        remote[count++] = {reinterpret_cast<void*>(at), len};
        total += len;
        at += len;
    }
    // A fault on a remote page ends the copy there instead of raising.
    const auto n = ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1UL, remote, count, 0UL);
    image.header.stack_base = base;
    return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

}  // namespace

bool write_dump(int fd, int signo, const siginfo_t* info, const void* ucontext) noexcept {
    auto& h = image.header;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, dump_magic, sizeof dump_magic);
    h.version = 1;
    h.signo = signo;
    h.pid = static_cast<std::int32_t>(::getpid());
    h.tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
    if (info) {
        h.code = info->si_code;
        h.fault_address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    }
    registers(h, ucontext);
    h.stack_bytes = copy_stack(h.sp);
    return write_all(fd, reinterpret_cast<const unsigned char*>(&image), sizeof h + h.stack_bytes);
}

std::optional<std::size_t> dump_size(std::string_view first_bytes) {
    DumpHeader h{};
    if (first_bytes.size() < sizeof h) return std::nullopt;
    std::memcpy(&h, first_bytes.data(), sizeof h);
    return sizeof h + std::min<std::size_t>(h.stack_bytes, dump_stack_bytes);
}

std::vector<Module> loaded_modules(const std::string& path) {
    std::vector<Module> out;
    std::istringstream maps(descriptors::read_whole(path).value_or(std::string()));
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode, path;
        in >> range >> perms >> offset >> dev >> inode;
        std::getline(in >> std::ws, path);
        if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path.front() != '/') continue;
        const auto dash = range.find('-');
        if (dash == std::string::npos) continue;
        try {
            out.push_back({path, std::stoull(range.substr(0, dash), nullptr, 16),
                           std::stoull(range.substr(dash + 1), nullptr, 16), std::stoull(offset, nullptr, 16)});
        } catch (const std::exception&) {
        }
    }
    return out;
}

device_manager::ordered_json modules_json(const std::vector<Module>& modules) {
    auto out = device_manager::ordered_json::array();
    for (const auto& m : modules) out.push_back({{"path", m.path}, {"start", m.start}, {"end", m.end}, {"offset", m.offset}});
    return out;
}

std::vector<Module> modules_from_json(const device_manager::ordered_json& j) {
    std::vector<Module> out;
    if (!j.is_array()) return out;
    for (const auto& m : j) {
        if (!m.is_object()) continue;
        const auto num = [&](const char* k) {
            const auto it = m.find(k);
            return it != m.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : std::uint64_t{0};
        };
        const auto p = m.find("path");
        if (p == m.end() || !p->is_string()) continue;
        out.push_back({p->get<std::string>(), num("start"), num("end"), num("offset")});
    }
    return out;
}

namespace {

const Module* module_of(const std::vector<Module>& modules, std::uint64_t address) {
    for (const auto& m : modules)
        if (address >= m.start && address < m.end) return &m;
    return nullptr;
}

std::string signal_name(int signo) {
    if (const char* abbrev = ::sigabbrev_np(signo)) return std::string("SIG") + abbrev;
    return "signal";
}

device_manager::ordered_json register_json(const DumpHeader& h) {
    auto out = device_manager::ordered_json::object();
#if defined(__x86_64__)
    static constexpr const char* names[] = {"r8",  "r9",  "r10", "r11", "r12",    "r13", "r14", "r15",
                                            "rdi", "rsi", "rbp", "rbx", "rdx",    "rax", "rcx", "rsp",
                                            "rip", "eflags", "csgsfs", "err", "trapno", "oldmask", "cr2"};
    if (h.arch == 1)
        for (std::uint32_t i = 0; i < h.register_count && i < std::size(names); ++i) out[names[i]] = hex_text(h.registers[i]);
#endif
    if (out.empty())
        for (std::uint32_t i = 0; i < h.register_count && i < dump_register_slots; ++i)
            // Appended, not "x" + ...: gcc 12 -O3 falsely warns of overlapping copies there.
            out[i < 31 ? std::string(1, 'x').append(std::to_string(i)) : i == 31 ? "sp" : i == 32 ? "pc" : "pstate"] =
                hex_text(h.registers[i]);
    return out;
}

}  // namespace

std::optional<DecodedDump> decode_dump(std::string_view bytes, const std::vector<Module>& modules) {
    DumpHeader h{};
    if (bytes.size() < sizeof h) return std::nullopt;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (std::memcmp(h.magic, dump_magic, sizeof dump_magic) != 0 || h.version != 1 ||
        h.register_count > dump_register_slots || h.stack_bytes > dump_stack_bytes ||
        bytes.size() != sizeof h + h.stack_bytes)
        return std::nullopt;
    DecodedDump out;
    const auto frame = [&](std::uint64_t address) -> device_manager::ordered_json {
        const auto* m = module_of(modules, address);
        if (!m) return nullptr;
        out.frames.push_back({m->path, address - m->start + m->offset});
        return {{"address", hex_text(address)}, {"module", m->path}, {"offset", hex_text(address - m->start + m->offset)}};
    };
    frame(h.pc);
    auto words = device_manager::ordered_json::array();
    auto returns = device_manager::ordered_json::array();
    const auto* stack = bytes.data() + sizeof h;
    for (std::uint32_t at = 0; at + 8 <= h.stack_bytes; at += 8) {
        std::uint64_t w;
        std::memcpy(&w, stack + at, sizeof w);
        words.push_back(hex_text(w));
        if (returns.size() < 64)
            if (auto f = frame(w); !f.is_null()) returns.push_back(std::move(f));
    }
    out.message = "fatal signal " + signal_name(h.signo) + " (" + std::to_string(h.signo) + ") at " + hex_text(h.fault_address);
    out.dump = {{"format", "korva-dump/1"},
                {"arch", h.arch == 1 ? "x86_64" : h.arch == 2 ? "aarch64" : "unknown"},
                {"signal", h.signo},
                {"signal_name", signal_name(h.signo)},
                {"code", h.code},
                {"fault_address", hex_text(h.fault_address)},
                {"pid", h.pid},
                {"tid", h.tid},
                {"pc", hex_text(h.pc)},
                {"registers", register_json(h)},
                {"stack", {{"base", hex_text(h.stack_base)}, {"words", std::move(words)}}},
                {"return_addresses", std::move(returns)},
                {"modules", modules_json(modules)}};
    return out;
}

}  // namespace device_manager::crash
