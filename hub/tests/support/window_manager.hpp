#pragma once
// The programs of a test's desktop on its display: openbox for minimising
// and focus, a compositor for transparency.

#include <csignal>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hub_test {

// Ended with its owner, and with the test process if that ends first.
class DesktopProgram {
public:
    explicit DesktopProgram(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~DesktopProgram() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    DesktopProgram(const DesktopProgram&) = delete;
    DesktopProgram& operator=(const DesktopProgram&) = delete;

    // False once it has ended (it was not installed, or it failed).
    bool running() {
        if (_pid <= 0) return false;
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) != _pid) return true;
        _pid = -1;
        return false;
    }

private:
    pid_t _pid = -1;
};

class WindowManager : public DesktopProgram {
public:
    WindowManager() : DesktopProgram({"openbox", "--sm-disable"}) {}
};

}  // namespace hub_test
