#pragma once

// A private X server for this test process, or the reason there is none.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hub_test {

class Xvfb {
public:
    // `screen` as Xvfb takes it: width x height x depth.
    explicit Xvfb(const std::string& screen = "1280x1024x24") {
        // Each display is taken by its lock file in /tmp. The server's own
        // choice of a free one (-displayfd alone) goes by its sockets, which
        // a server in another network namespace (a load run's copies) does
        // not see: both served the same display, and the keymap each
        // compiles into /tmp under the display's number clobbered the
        // other's ("Failed to activate virtual core keyboard"). So the
        // number is chosen here, past the locks; a server that loses the
        // race for one ends at once, and the next is tried.
        for (int n = 0, lost = 0; n < 1000 && _display.empty() && lost < 20; ++n) {
            if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            if (!start(n, screen)) break;
            if (_display.empty()) ++lost;
        }
        if (_display.empty()) return;
        ::setenv("DISPLAY", _display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
    ~Xvfb() { stop(); }
    bool ok() const noexcept { return !_display.empty(); }
    const std::string& reason() const noexcept { return _reason; }
    const std::string& display() const noexcept { return _display; }

private:
    // False when the server cannot be started at all; else `_display` is
    // set once it serves display `n`, and stays empty when it ended first.
    bool start(int n, const std::string& screen) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            _reason = "no pipe";
            return false;
        }
        // Made before the fork: the child of a process with threads only execs.
        const std::string display = ":" + std::to_string(n), fd = std::to_string(fds[1]);
        _pid = ::fork();
        if (_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
            ::close(fds[0]);
            ::fcntl(fds[1], F_SETFD, 0);
            ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                     "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        bool ended = false;
        while (::poll(&p, 1, 20000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1) {
                ended = true;
                break;
            }
            if (c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty()) {
            int status = 0;
            stop(&status);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
                _reason = "Xvfb is not installed (the xvfb package)";
                return false;
            }
            _reason = ended ? "Xvfb ended before it served a display" : "Xvfb served no display within 20 s";
            return ended;
        }
        _display = ":" + number;
        return true;
    }
    void stop(int* status = nullptr) {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, status, 0);
            _pid = -1;
        }
    }
    pid_t _pid = -1;
    std::string _display;
    std::string _reason;
};

}  // namespace hub_test
