#include "firmware/udev_rules.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <sys/wait.h>
#include <unistd.h>

#include "descriptors/descriptors.hpp"
#include "framework/async.hpp"

extern char** environ;

namespace device_manager::firmware::udev_rules {

namespace {

// Access through the seat (logind's uaccess) rather than to every account.
constexpr std::array<std::string_view, 13> rules = {
    R"(ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="04*", ENV{ID_MM_DEVICE_IGNORE}="1", ENV{ID_MM_PORT_IGNORE}="1")",
    R"(ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="04[789a]*", ENV{MTP_NO_PROBE}="1")",
    R"(KERNEL=="ttyACM*", ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="04*", MODE:="0660", TAG+="uaccess", RUN:="/bin/stty -F /dev/%k raw -echo")",
    R"(KERNEL=="hidraw*", ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="04*", MODE:="0660", TAG+="uaccess")",
    R"(SUBSYSTEMS=="usb", ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="04*", MODE:="0660", TAG+="uaccess")",
    R"(KERNEL=="hidraw*", ATTRS{idVendor}=="1fc9", ATTRS{idProduct}=="013*", MODE:="0660", TAG+="uaccess")",
    R"(SUBSYSTEMS=="usb", ATTRS{idVendor}=="1fc9", ATTRS{idProduct}=="013*", MODE:="0660", TAG+="uaccess")",
    R"(SUBSYSTEMS=="usb", ATTRS{idVendor}=="2fe3", MODE:="0660", TAG+="uaccess")",
    R"(KERNEL=="ttyACM*", ATTRS{idVendor}=="2fe3", MODE:="0660", TAG+="uaccess", GROUP="plugdev")",
    R"(SUBSYSTEMS=="usb", ATTRS{idVendor}=="1A86", MODE:="0660", TAG+="uaccess")",
    R"(KERNEL=="ttyACM*", ATTRS{idVendor}=="1A86", MODE:="0660", TAG+="uaccess", GROUP="plugdev")",
    R"(SUBSYSTEMS=="usb", ATTRS{idVendor}=="10C4", MODE:="0660", TAG+="uaccess")",
    R"(KERNEL=="ttyACM*", ATTRS{idVendor}=="10C4", MODE:="0660", TAG+="uaccess", GROUP="plugdev")",
};

std::mutex path_mutex;
std::string& rules_path_storage() {
    static std::string path(default_rules_path);
    return path;
}

std::string rules_path() {
    std::lock_guard l(path_mutex);
    return rules_path_storage();
}

// Runs on a thread of its own: the authentication dialog may stay up for minutes.
framework::Done run_pkexec(const std::string& script) {
    std::array<const char*, 5> argv = {"pkexec", "sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    const int started = descriptors::spawn(pid, "pkexec", nullptr, const_cast<char* const*>(argv.data()), environ, true);
    if (started != 0) return framework::Done::failure(std::strerror(started));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return framework::Done::failure(std::strerror(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::monostate{};
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = ::sigabbrev_np(sig);
        return framework::Done::failure("pkexec exited with signal: " + std::to_string(sig) +
                                        (name ? " (SIG" + std::string(name) + ")" : ""));
    }
    return framework::Done::failure("pkexec exited with exit status: " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace

std::string rules_text() {
    std::string out;
    for (const auto rule : rules) {
        out += rule;
        out += '\n';
    }
    return out;
}

std::string install_script(std::string_view path) {
    const std::string p(path);
    return "bash -c 'set -e\ncat > " + p + " << \"EOF\"\n" + rules_text() + "EOF\nchmod 644 " + p +
           "\nudevadm control --reload-rules || true\nudevadm trigger || true\necho \"Installed udev rules to " + p +
           "\"\n'";
}

framework::Task<framework::Done> install_udev_rules(std::string path) {
    // The path goes into a single-quoted shell program unquoted.
    if (path.empty() || path.find_first_of("'\"\\$`\n ;&|<>*?") != std::string::npos)
        co_return framework::Done::failure("unusable rules path: " + path);
    auto running = framework::off_workers([script = install_script(path)] { return run_pkexec(script); });
    co_return co_await std::move(running);
}

void set_rules_path_for_test(std::string path) {
    std::lock_guard l(path_mutex);
    rules_path_storage() = std::move(path);
}

void register_udev_command(framework::Commands& commands) {
    commands.add_async("install_udev_rules", [](framework::Args, framework::Invocation) -> framework::Task<framework::Answer> {
        auto installing = install_udev_rules(rules_path());
        const auto done = co_await std::move(installing);
        if (!done) co_return framework::Answer::failure(done.error());
        co_return framework::Json(nullptr);
    });
}

}  // namespace device_manager::firmware::udev_rules
