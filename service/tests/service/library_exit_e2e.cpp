// Hosts that end with their service busy: each run is a host program of its
// own (a real return from main, a real global of the host, a real exit on
// another thread), with detection scanning, HTTP clients with and without a
// foreign Host, WebSocket sessions and an events subscriber all at work as it
// ends. Only exit code 0 is clean; the crash this guards against comes in
// some runs and not others, so each host runs many times, several at once.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/events_subscriber.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace korva::test {
namespace {

using namespace std::chrono_literals;

// A host program run with its standard streams on pipes (standard error to a
// file, kept for a run that fails).
class exit_host {
public:
    exit_host(const std::string& mode, const std::string& settings, const std::string& log) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {KORVA_EXIT_HOST, KORVA_SERVICE_LIBRARY, settings, mode};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&_pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        _in = in[1];
        _out = out[0];
    }
    ~exit_host() {
        if (_pid > 0 && !_reaped) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_in >= 0) ::close(_in);
        if (_out >= 0) ::close(_out);
    }

    // Whether a line holding `text` came within `bound` (false once its output
    // ends); what comes after it is kept for the next call.
    bool wait_for(std::string_view text, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            for (std::size_t nl; (nl = _pending.find('\n')) != std::string::npos;) {
                const bool found = std::string_view(_pending).substr(0, nl).find(text) !=
                                   std::string_view::npos;
                _pending.erase(0, nl + 1);
                if (found) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{_out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const auto n = ::read(_out, buf, sizeof buf);
            if (n <= 0) return false;
            _pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    void tell_to_end() { [[maybe_unused]] const auto n = ::write(_in, "end\n", 4); }

    // "exit 0", or how it ended otherwise; one still running after `bound` is
    // killed.
    std::string wait_end(std::chrono::seconds bound) {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(_pid, &status, WNOHANG) == _pid; }, bound);
        _reaped = true;
        if (!ended) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
            return "still running after " + std::to_string(bound.count()) + " s (killed)";
        }
        if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
        return "status " + std::to_string(status);
    }

    bool spawned() const { return _pid > 0; }

private:
    pid_t _pid = -1;
    int _in = -1, _out = -1;
    bool _reaped = false;
    std::string _pending;
};

// Clients working on one service until told to stop; each counts what it got.
class client_load {
public:
    explicit client_load(const host_ports& ports) {
        const auto http = ports.http;
        run([http](std::atomic<bool>& stop, std::atomic<int>& done) {
            while (!stop) {
                http_client c(http);
                while (!stop && c.get("/devices").status == 200) ++done;
            }
        });
        // One foreign Host the same every time, one new every time: the refusal's
        // gate looks the first up and adds the second.
        run([http](std::atomic<bool>& stop, std::atomic<int>& done) {
            while (!stop) {
                http_client c(http);
                while (!stop && c.get("/devices", {{"Host", "rebound.example"}}).status / 100 == 4) ++done;
            }
        });
        run([http](std::atomic<bool>& stop, std::atomic<int>& done) {
            for (int n = 0; !stop;) {
                http_client c(http);
                while (!stop && c.get("/devices", {{"Host", "h" + std::to_string(++n) + ".example"}})
                                        .status / 100 == 4)
                    ++done;
            }
        });
        for (int i = 0; i < 2; ++i) {
            const auto ws = ports.ws;
            run([ws](std::atomic<bool>& stop, std::atomic<int>& done) {
                while (!stop) {
                    ws_client session(ws, "/?profile=exit");
                    if (!receive_session_hello(session).id.empty()) ++done;
                    for (int frame = 0; !stop && frame < 20 && session.receive(200ms); ++frame) {}
                    session.drop();
                }
            });
        }
        const auto events = ports.events;
        run([events](std::atomic<bool>& stop, std::atomic<int>& done) {
            while (!stop) {
                events_subscriber subscriber(events);
                if (!subscriber.upgraded) continue;
                ++done;
                // Until the connection ends: the service's end ends it.
                while (!stop && subscriber.next_with("", 5s)) {}
            }
        });
    }
    ~client_load() {
        _stop = true;
        for (auto& t : _threads) t.join();
    }

    // Whether every client got at least `n` answers (the events subscriber
    // and the sessions count their connections).
    bool all_busy(int n) const {
        for (std::size_t i = 0; i < _done.size(); ++i)
            if (*_done[i] < (i < 3 ? n : 1)) return false;
        return true;
    }

private:
    void run(std::function<void(std::atomic<bool>&, std::atomic<int>&)> client) {
        _done.push_back(std::make_unique<std::atomic<int>>(0));
        _threads.emplace_back([this, client = std::move(client), &done = *_done.back()] {
            try {
                client(_stop, done);
            } catch (...) {
                // A client of a service that went away; the outcome is the host's.
            }
        });
    }

    std::atomic<bool> _stop{false};
    std::vector<std::unique_ptr<std::atomic<int>>> _done;
    std::vector<std::thread> _threads;
};

struct exit_case {
    const char* name;
    const char* mode;
};

// One run of a host: "exit 0" when it ended cleanly. The file named as a
// serial port makes a detection pass say so, again each second (the host
// drops lines while its output is full).
std::string run_host(const exit_case& c, const std::filesystem::path& log,
                     const std::filesystem::path& not_a_port) {
    const host_ports ports;
    const auto settings = port_settings(
        ports.http, ports.http, ports.ws, ports.events,
        ",\"devices/detection/scan_period_ms\":100,\"devices/detection/failure_log_delay_s\":1,"
        "\"devices/detection/additional_ports\":[\"" +
            not_a_port.string() + "\"]");
    exit_host host(c.mode, settings, log);
    if (!host.spawned()) return "not spawned";
    if (!host.wait_for("started", 60s)) return "did not start: " + host.wait_end(10s);
    client_load load(ports);
    if (!host.wait_for("is not a character device", 60s))
        return "no detection pass within 60 s: " + host.wait_end(1s);
    if (!eventually([&] { return load.all_busy(25); }, 60s))
        return "its clients got no answer within 60 s: " + host.wait_end(1s);
    host.tell_to_end();
    return host.wait_end(30s);
}

std::string head_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text(4000, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// A host that ends with its service running (it returns from main, its own
// global stops the service after the library's statics are gone, or another
// thread calls exit) exits as cleanly as one that stopped it first.
TEST(LibraryExit, HostsThatEndWithTheirServiceBusyExitCleanly) {
    const exit_case cases[] = {
        {"return from main", "return"},
        {"a global of the host stops and destroys the service late", "global"},
        {"exit on another thread", "thread"},
    };
    constexpr int k_runs = 20;
    constexpr int k_at_once = 3;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("korva-exit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto not_a_port = dir / "not-a-port";
    std::ofstream(not_a_port) << "a plain file\n";

    struct run {
        const exit_case* c;
        std::string outcome;
        std::filesystem::path log;
    };
    std::vector<run> runs;
    for (int i = 0; i < k_runs; ++i)
        for (const auto& c : cases)
            runs.push_back({&c, {}, dir / (std::string(c.mode) + "-" + std::to_string(i) + ".log")});
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < k_at_once; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < runs.size();)
                runs[i].outcome = run_host(*runs[i].c, runs[i].log, not_a_port);
        });
    for (auto& w : workers) w.join();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, int> outcomes;
        const run* first_fault = nullptr;
        for (const auto& r : runs) {
            if (r.c != &c) continue;
            ++outcomes[r.outcome];
            if (r.outcome != "exit 0" && !first_fault) first_fault = &r;
        }
        std::ostringstream summary;
        for (const auto& [outcome, n] : outcomes) summary << "\n  " << n << " x " << outcome;
        EXPECT_EQ(outcomes["exit 0"], k_runs)
            << "of " << k_runs << " runs:" << summary.str()
            << (first_fault ? "\nthe first that failed wrote:\n" + head_of(first_fault->log) : "");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace korva::test
