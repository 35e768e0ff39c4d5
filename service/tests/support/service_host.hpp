#pragma once
// Runs korva-service-host as a child with a settings file of free ports and
// the given simulators as additional ports (or another program that runs it),
// and collects its log lines.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace korva::test {

// Whether no other test process has this port: each holds a lock on a file
// named after it until it ends (the kernel drops the lock with the process,
// so nothing stale stays behind). Random picks alone met now and then when
// suites ran side by side, and the second service then failed to bind.
inline bool reserve_across_processes(std::uint16_t port) {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / "korva-test-ports";
        std::error_code ec;
        std::filesystem::create_directories(d, ec);
        return d;
    }();
    const auto file = dir / std::to_string(port);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // held open for the rest of the process
}

// A port nothing listens on right now. Below the kernel's ephemeral range, so
// that no client's outgoing connection takes it before the server binds it,
// and reserved against the other test processes.
inline std::uint16_t free_port() {
    static std::mutex mutex;
    static std::set<std::uint16_t> handed_out;
    static std::mt19937 pick{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(range(pick));
        if (handed_out.contains(port)) continue;
        if (!reserve_across_processes(port)) continue;
        handed_out.insert(port);  // reserved now, whether or not it binds
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) continue;
        // As the server binds: a port held only by closed connections is free.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (bound) return port;
    }
    std::abort();
}

// Start settings with these ports and no port of the machine scanned; `more`
// adds members (",\"key\":value...").
inline std::string port_settings(std::uint16_t http, std::uint16_t legacy, std::uint16_t ws,
                                 std::uint16_t events, const std::string& more = {}) {
    return "{\"communication/http/port\":" + std::to_string(http) +
           ",\"communication/websocket/legacy_port\":" + std::to_string(legacy) +
           ",\"communication/websocket/port\":" + std::to_string(ws) +
           ",\"communication/events/port\":" + std::to_string(events) +
           ",\"devices/detection/port_name_substring_filter\":[\"__none__\"]" + more + "}";
}

struct host_ports {
    std::uint16_t http = free_port();
    std::uint16_t ws = free_port();
    std::uint16_t events = free_port();
};

class service_host {
public:
    // `more` adds start settings (",\"key\":value..."), `env` its
    // environment ("NAME=value").
    service_host(const std::string& program, const std::string& library,
                 const std::vector<std::string>& ports, host_ports p = {},
                 const std::string& more = {}, const std::vector<std::string>& env = {})
        : ports(p) {
        const auto settings = write_settings(ports, more);
        spawn({program, "--settings", settings.string(), "--library", library, "--log-level", "1"},
              env);
    }

    // As a user starts it: no devices, the host's own log level, and its
    // standard output read as well, into the same lines.
    struct by_hand {};
    service_host(by_hand, const std::string& program, const std::string& library,
                 host_ports p = {})
        : ports(p) {
        const auto settings = write_settings({}, {});
        spawn({program, "--settings", settings.string(), "--library", library}, {}, false, true);
    }

    // Runs `args` (a program and its arguments) in its place, with `env`
    // ("NAME=value") added to the environment; `p` are the ports the
    // program's settings give the service. With `own_group` it leads a
    // process group of its own, as a terminal's foreground job does.
    service_host(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 host_ports p, bool own_group = false)
        : ports(p) {
        spawn(args, env, own_group);
    }

    ~service_host() {
        if (_pid > 0 && !_exited) {
            ::kill(_pid, SIGKILL);
            wait_exit();
        }
        // Whatever its group started and left behind goes too.
        if (_pid > 0 && _own_group && group_alive()) ::kill(-_pid, SIGKILL);
        if (_reader.joinable()) _reader.join();
        std::error_code ec;
        if (!_dir.empty()) std::filesystem::remove_all(_dir, ec);
    }

    // The number of lines holding `text`, once at least `count`, or 0 after the timeout.
    bool wait_for(const std::string& text, std::size_t count = 1,
                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, timeout, [&] { return occurrences(text) >= count || _eof; }) &&
               occurrences(text) >= count;
    }

    // Until its output has ended (it and whatever it started have exited).
    bool wait_for_end(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, timeout, [&] { return _eof; });
    }

    std::size_t count(const std::string& text) {
        std::lock_guard lock(_mutex);
        return occurrences(text);
    }

    // What it has said so far: its reader may still be behind a run that has exited.
    std::string log() {
        std::lock_guard lock(_mutex);
        std::string all;
        for (const auto& l : _lines) all += l + "\n";
        return all;
    }

    // All it said, once its output has ended; what came, and that it had not
    // ended, after `timeout`.
    std::string said(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const bool ended = wait_for_end(timeout);
        auto all = log();
        if (!ended) all += "(its output had not ended after " + std::to_string(timeout.count()) + " s)\n";
        return all;
    }

    void terminate() { ::kill(_pid, SIGTERM); }

    // Ctrl-C at a terminal: SIGINT to every process of its group.
    void interrupt_group() { ::kill(-_pid, SIGINT); }
    // Whether any process of its group is left (its own included, until reaped).
    bool group_alive() const { return ::kill(-_pid, 0) == 0 || errno != ESRCH; }
    pid_t pid() const noexcept { return _pid; }

    // The exit code, or -1 when it ended otherwise. A host still running after
    // `timeout` is killed, and that is said on stderr.
    int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto done = ::waitpid(_pid, &status, WNOHANG);
            if (done == _pid) break;
            if (done < 0) return -1;
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "service host %d did not exit within %lld s: killed\n",
                             static_cast<int>(_pid), static_cast<long long>(timeout.count()));
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                _exited = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    host_ports ports;

private:
    // Free ports and the given simulators as additional ports; `more` adds
    // start settings.
    std::filesystem::path write_settings(const std::vector<std::string>& simulated,
                                         const std::string& more) {
        _dir = std::filesystem::temp_directory_path() /
               ("korva-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(ports.http));
        std::filesystem::create_directories(_dir);
        std::string extra;
        for (const auto& port : simulated) extra += (extra.empty() ? "\"" : ",\"") + port + "\"";
        const auto settings = _dir / "settings.json";
        std::ofstream(settings) << port_settings(ports.http, ports.http, ports.ws, ports.events,
                                                 ",\"devices/detection/additional_ports\":[" +
                                                     extra + "],\"devices/detection/scan_period_ms\":100" +
                                                     more);
        return settings;
    }

    // Its standard error is read line by line (and its standard output with
    // it when asked).
    void spawn(std::vector<std::string> args, const std::vector<std::string>& env,
               bool own_group = false, bool standard_output = false) {
        int out[2];
        if (::pipe(out) != 0) std::abort();
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        _own_group = own_group;
        if (own_group) {
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
        if (standard_output) posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> added = env;
        std::vector<char*> envp;
        for (auto& e : added) envp.push_back(e.data());
        for (char** e = environ; *e; ++e) {
            const std::string_view inherited(*e);
            const auto name = inherited.substr(0, inherited.find('=') + 1);
            const bool replaced = std::any_of(added.begin(), added.end(), [&](const std::string& a) {
                return name == a.substr(0, a.find('=') + 1);
            });
            if (!replaced) envp.push_back(*e);
        }
        envp.push_back(nullptr);
        if (posix_spawn(&_pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data()) != 0)
            _pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);
        _reader = std::thread([this, fd = out[0]] { read_lines(fd); });
    }

    std::size_t occurrences(const std::string& text) const {
        return static_cast<std::size_t>(std::count_if(
            _lines.begin(), _lines.end(),
            [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    void read_lines(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            std::lock_guard lock(_mutex);
            while ((nl = pending.find('\n')) != std::string::npos) {
                _lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            _cv.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(_mutex);
        _eof = true;
        _cv.notify_all();
    }

    std::filesystem::path _dir;
    pid_t _pid = -1;
    bool _exited = false;
    bool _own_group = false;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<std::string> _lines;
    bool _eof = false;
};

}  // namespace korva::test
