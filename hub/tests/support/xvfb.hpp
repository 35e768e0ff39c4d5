#pragma once

// A private X server for this test process (Xvfb -displayfd), or the reason
// there is none.

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hub_test {

class Xvfb {
public:
    // `screen` as Xvfb takes it: width x height x depth.
    explicit Xvfb(const std::string& screen = "1280x1024x24") {
        int fds[2];
        if (::pipe(fds) != 0) {
            _reason = "no pipe";
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty()) {
            _reason = "Xvfb did not start (is the xvfb package installed?)";
            stop();
            return;
        }
        _display = ":" + number;
        ::setenv("DISPLAY", _display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
    ~Xvfb() { stop(); }
    bool ok() const noexcept { return !_display.empty(); }
    const std::string& reason() const noexcept { return _reason; }
    const std::string& display() const noexcept { return _display; }

private:
    void stop() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }
    pid_t _pid = -1;
    std::string _display;
    std::string _reason;
};

}  // namespace hub_test
