#include "crash/reporter.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crash/dump.hpp"
#include "descriptors/descriptors.hpp"
#include "framework/store.hpp"
#include "service/json_text.hpp"

extern char** environ;

namespace device_manager::crash {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t max_frame_bytes = 1u << 20;
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

sockaddr_un abstract_address(std::string_view name, socklen_t& length) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto n = std::min(name.size(), sizeof a.sun_path - 1);
    std::memcpy(a.sun_path + 1, name.data(), n);  // sun_path[0] == 0: abstract
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return a;
}

pid_t peer_pid(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid() ? cred.pid : -1;
}

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const auto w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string frame_of(const device_manager::ordered_json& message) {
    std::string text;
    json::write_value(text, message);
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    return frame + text;
}

bool send_frame(int fd, const device_manager::ordered_json& message) {
    const auto frame = frame_of(message);
    return send_all(fd, frame.data(), frame.size());
}

// ---- the program's side -------------------------------------------------------

std::atomic<int> armed_dump_fd{-1};
struct sigaction previous[std::size(fatal_signals)];
alignas(16) unsigned char alternate_stack[64 * 1024];

void on_fatal_signal(int signo, siginfo_t* info, void* ucontext) {
    // Defaults first: a fault in here, or in another thread, ends the process.
    for (const int s : fatal_signals) {
        struct sigaction d {};
        d.sa_handler = SIG_DFL;
        ::sigaction(s, &d, nullptr);
    }
    if (const int fd = armed_dump_fd.exchange(-1); fd >= 0 && write_dump(fd, signo, info, ucontext)) {
        // The copy reads our mappings while we still exist (libraries loaded
        // since the connection included), then answers; a copy that is gone
        // hangs up at once.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) > 0) {
            char ack;
            [[maybe_unused]] const auto n = ::read(fd, &ack, 1);
        }
    }
    // Delivered on return, under the default action.
    ::raise(signo);
}

void arm(int dump_fd) {
    stack_t ss{};
    ss.ss_sp = alternate_stack;
    ss.ss_size = sizeof alternate_stack;
    ::sigaltstack(&ss, nullptr);
    armed_dump_fd = dump_fd;
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
        struct sigaction a {};
        a.sa_sigaction = &on_fatal_signal;
        a.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&a.sa_mask);
        ::sigaction(fatal_signals[i], &a, &previous[i]);
    }
}

void disarm() {
    armed_dump_fd = -1;
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) ::sigaction(fatal_signals[i], &previous[i], nullptr);
}

using Started = Expected<std::unique_ptr<CrashHandler>>;

Expected<int> connect_to(pid_t child, std::string_view name) {
    socklen_t length = 0;
    const auto address = abstract_address(name, length);
    // Generous: a loaded machine may be slow to start a process; one that
    // ends (a copy without consent) is noticed at once.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        const int fd = descriptors::make_socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return Expected<int>::failure(std::string("socket: ") + std::strerror(errno));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            if (peer_pid(fd) == child) return fd;
            ::close(fd);
            return Expected<int>::failure("another process answers on the crash reporter's socket");
        }
        ::close(fd);
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return Expected<int>::failure("the crash reporter ended at once with status " +
                                          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        if (Clock::now() > deadline) return Expected<int>::failure("the crash reporter does not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

std::string reporter_socket_name() {
    auto uuid = random_hex32();
    uuid[12] = '4';
    uuid[16] = "89ab"[uuid[16] % 4];
    return "temp-socket-" + uuid;
}

CrashHandler::~CrashHandler() {
    disarm();
    set_breadcrumb_listener(nullptr);
    ::close(_dump_fd);
    ::close(_session_fd);
}

Started start_crash_handler(const Client& client, const std::string& executable) {
    const auto name = reporter_socket_name();
    const std::string argument = std::string(reporter_argument) + "=" + name;
    std::vector<char*> argv{const_cast<char*>(executable.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t child = -1;
    if (const int rc = descriptors::spawn(child, executable.c_str(), nullptr, argv.data(), environ, false); rc != 0)
        return Started::failure("cannot start the crash reporter: " + std::string(std::strerror(rc)));
    auto session = connect_to(child, name);
    if (!session) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        return Started::failure(session.error());
    }
    auto dump = connect_to(child, name);
    if (!dump) {
        ::close(*session);
        ::waitpid(child, nullptr, 0);
        return Started::failure(dump.error());
    }
    device_manager::ordered_json crumbs = device_manager::ordered_json::array();
    for (const auto& c : breadcrumbs()) crumbs.push_back(breadcrumb_json(c));
    const device_manager::ordered_json hello{{"type", "hello"},
                               {"pid", ::getpid()},
                               {"release", client.options().release},
                               {"session", client.session_id()},
                               {"started", client.session_started()},
                               {"modules", modules_json(loaded_modules())},
                               {"breadcrumbs", std::move(crumbs)}};
    if (!send_all(*session, "S", 1) || !send_frame(*session, hello) || !send_all(*dump, "D", 1)) {
        ::close(*session);
        ::close(*dump);
        ::waitpid(child, nullptr, 0);
        return Started::failure("the crash reporter hung up");
    }
    // Breadcrumbs never wait on the copy: one it has no room for is left
    // out, and a frame cut short (the stream is then unreadable) ends them.
    set_breadcrumb_listener([stream = *session, broken = false](const Breadcrumb& c) mutable {
        if (broken) return;
        const auto frame = frame_of({{"type", "crumb"}, {"crumb", breadcrumb_json(c)}});
        auto n = ::send(stream, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR) n = ::send(stream, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        broken = n >= 0 && static_cast<std::size_t>(n) != frame.size();
    });
    arm(*dump);
    return std::make_unique<CrashHandler>(child, *session, *dump);
}

// ---- the copy's side -----------------------------------------------------------

std::optional<std::string> dump_directory(std::string_view identifier) {
    namespace fs = std::filesystem;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && fs::path(x).is_absolute())
        return (fs::path(x) / identifier / "crash-dumps").string();
    if (const char* h = std::getenv("HOME"); h && *h) return (fs::path(h) / ".cache" / identifier / "crash-dumps").string();
    return std::nullopt;
}

namespace {

struct Peer {
    int fd = -1;
    char role = 0;
    bool answered = false;  // a dump connection's whole dump is in
    std::string bytes;
    bool open() const noexcept { return fd >= 0; }
    // False at the end of the stream or on an error.
    bool read_some() {
        char buf[16384];
        for (;;) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.append(buf, static_cast<std::size_t>(n));
            return bytes.size() <= sizeof(DumpHeader) + dump_stack_bytes + max_frame_bytes;
        }
    }
    void close() {
        ::close(fd);
        fd = -1;
    }
};

struct Served {
    std::string session, started, release;
    pid_t pid = -1;
    std::vector<Module> modules;
    bool mapped = false;  // the modules were read at the crash: a later hello's are older
};

// A whole dump in: the program's mappings as they are now, then the answer
// that lets it end.
void take_dump(Peer& p, Served& served) {
    const auto size = dump_size(std::string_view(p.bytes).substr(1));
    if (!size || p.bytes.size() - 1 < *size || p.answered) return;
    p.answered = true;
    if (served.pid > 0)
        if (auto now = loaded_modules("/proc/" + std::to_string(served.pid) + "/maps"); !now.empty()) {
            served.modules = std::move(now);
            served.mapped = true;
        }
    send_all(p.fd, "A", 1);
}

void take_frames(Peer& p, Served& served) {
    std::size_t at = 1;  // after the role byte
    for (;;) {
        std::uint32_t length = 0;
        if (p.bytes.size() < at + sizeof length) break;
        std::memcpy(&length, p.bytes.data() + at, sizeof length);
        if (length > max_frame_bytes) {
            p.close();
            break;
        }
        if (p.bytes.size() < at + sizeof length + length) break;
        const auto message = json::parse_value(std::string_view(p.bytes).substr(at + sizeof length, length));
        at += sizeof length + length;
        if (!message || !message->is_object()) continue;
        const auto type = message->value("type", std::string());
        if (type == "hello") {
            served.session = message->value("session", std::string());
            served.started = message->value("started", std::string());
            served.release = message->value("release", std::string());
            if (!served.mapped) served.modules = modules_from_json(message->value("modules", device_manager::ordered_json()));
            if (const auto c = message->find("breadcrumbs"); c != message->end() && c->is_array())
                for (const auto& crumb : *c)
                    if (auto b = breadcrumb_from_json(crumb)) add_breadcrumb(std::move(*b));
        } else if (type == "crumb") {
            if (auto b = breadcrumb_from_json(message->value("crumb", device_manager::ordered_json()))) add_breadcrumb(std::move(*b));
        }
    }
    p.bytes.erase(1, at - 1);
}

void report_dump(std::string_view bytes, const Served& served, Client& client, std::string_view identifier) {
    auto decoded = decode_dump(bytes, served.modules);
    if (!decoded) return;
    auto report = make_report("fatal", "signal", decoded->message);
    report.frames = std::move(decoded->frames);
    report.session = served.session;
    if (const auto dir = dump_directory(identifier)) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        std::string text;
        json::write_value(text, decoded->dump);
        (void)framework::write_file_atomically(std::filesystem::path(*dir) / (report.event_id + ".json"), text);
    }
    report.dump = std::move(decoded->dump);
    client.capture(std::move(report));
    if (!served.session.empty())
        client.send_session({served.session, client.options().release, SessionStatus::crashed, served.started, {}, false, 1});
}

}  // namespace

namespace {

[[noreturn]] void finish(Client& client) {
    client.close(SessionStatus::exited);
    std::_Exit(0);
}

}  // namespace

void serve_crash_dumps(std::string_view socket_name, Client& client, std::string_view identifier) {
    const pid_t parent = ::getppid();
    const int listener = descriptors::make_socket(AF_UNIX, SOCK_STREAM, 0);
    socklen_t length = 0;
    const auto address = abstract_address(socket_name, length);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4) != 0)
        finish(client);
    Served served;
    served.pid = parent;
    Peer session;
    std::vector<Peer> dumps;
    bool served_once = false;
    const auto first_deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        // A program that never connects, or is gone: nothing left to serve.
        if (::getppid() != parent || (!served_once && Clock::now() > first_deadline)) break;
        if (served_once && !session.open()) break;
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        if (session.open()) fds.push_back({session.fd, POLLIN, 0});
        for (const auto& d : dumps)
            if (d.open()) fds.push_back({d.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            Peer p;
            p.fd = descriptors::accept_connection(listener);
            // Only the program that started this copy.
            if (p.fd >= 0 && (peer_pid(p.fd) != parent || !p.read_some() || (p.bytes[0] != 'S' && p.bytes[0] != 'D'))) {
                p.close();
            } else if (p.fd >= 0) {
                p.role = p.bytes[0];
                if (p.role == 'S' && !session.open() && !served_once) {
                    session = std::move(p);
                    served_once = true;
                    take_frames(session, served);
                } else if (p.role == 'D') {
                    dumps.push_back(std::move(p));
                    // A crash soon after start may have sent the whole dump
                    // before this accept: it waits for its answer now.
                    take_dump(dumps.back(), served);
                } else {
                    p.close();
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Peer* p = fds[i].fd == session.fd ? &session : nullptr;
            for (auto& d : dumps)
                if (d.fd == fds[i].fd) p = &d;
            if (!p) continue;
            const bool more = p->read_some();
            if (p == &session) take_frames(session, served);
            else take_dump(*p, served);
            if (!more) p->close();
        }
    }
    // The program is gone: what its dump connection still holds is whole.
    for (auto& d : dumps) {
        while (d.open())
            if (!d.read_some()) d.close();
        if (d.bytes.size() > 1) report_dump(std::string_view(d.bytes).substr(1), served, client, identifier);
    }
    finish(client);
}

}  // namespace device_manager::crash
