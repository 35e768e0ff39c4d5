#pragma once

// A private X server with two monitors: Xorg on the dummy driver (Xvfb's
// RandR cannot make GDK see a second monitor), from a configuration written
// here, with two 1920 x 1080 outputs side by side placed by xrandr.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace hub_test {

class XorgDummy {
public:
    XorgDummy() {
        if (!on_path("Xorg") || !std::ifstream("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
            _reason = "Xorg with the dummy driver is missing (install xserver-xorg-core and xserver-xorg-video-dummy)";
            return;
        }
        if (!on_path("xrandr")) {
            _reason = "xrandr is missing (install x11-xserver-utils)";
            return;
        }
        const auto config = (_dir.path() / "xorg.conf").string();
        std::ofstream(config) << R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 2160
  EndSubSection
EndSection
)";
        int fds[2];
        if (::pipe(fds) != 0) return;
        _pid = ::fork();
        if (_pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]), log = (_dir.path() / "xorg.log").string();
            ::execlp("Xorg", "Xorg", "-displayfd", fd.c_str(), "-config", config.c_str(), "-logfile", log.c_str(),
                     "-noreset", "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 30000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty()) {
            _reason = "Xorg did not start on the dummy driver";
            stop();
            return;
        }
        _display = ":" + number;
        ::setenv("DISPLAY", _display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        if (!xrandr("--newmode 1920x1080k 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync") ||
            !xrandr("--addmode DUMMY0 1920x1080k") || !xrandr("--addmode DUMMY1 1920x1080k") ||
            !xrandr("--output DUMMY0 --mode 1920x1080k --pos 0x0 --primary --output DUMMY1 --mode 1920x1080k --pos 1920x0") ||
            // GDK reads the outputs without probing them: a probe makes the
            // second one count as connected.
            !xrandr("--query")) {
            _reason = "xrandr could not place the two outputs";
            _display.clear();
            stop();
        }
    }
    ~XorgDummy() { stop(); }
    bool ok() const noexcept { return !_display.empty(); }
    const std::string& reason() const noexcept { return _reason; }
    const std::string& display() const noexcept { return _display; }
    // Makes DUMMY0 or DUMMY1 the primary output.
    bool set_primary(int output) {
        return xrandr("--output DUMMY" + std::to_string(output) + " --primary") && xrandr("--query");
    }

private:
    static bool on_path(const char* program) {
        return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
    }
    bool xrandr(const std::string& args) {
        return std::system(("DISPLAY=" + _display + " xrandr " + args + " >/dev/null 2>&1").c_str()) == 0;
    }
    void stop() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }
    TempDir _dir;
    pid_t _pid = -1;
    std::string _display;
    std::string _reason;
};

}  // namespace hub_test
