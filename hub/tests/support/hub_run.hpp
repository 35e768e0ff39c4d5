#pragma once

// The built program started over a home directory of temp XDG folders, its
// output kept in stdout.log and stderr.log there; killed if the test leaves
// it running.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/default_ports_turn.hpp"
#include "support/page_driver.hpp"
#include "support/program_env.hpp"
#include "support/temp_dir.hpp"

#ifndef KORVA_HUB_PROGRAM
#error "KORVA_HUB_PROGRAM names the built program"
#endif

namespace hub_test {

// One run of the program.
class HubRun {
public:
    // With `bus`, on that session bus (its tray host, its notification service);
    // its standard error in `err` under the home directory.
    HubRun(const TempDir& home, const PageDriver& driver, const std::string& bus = {},
           const std::string& err = "stderr.log")
        : _logs(home.path() / "data" / "co.korva.device-manager" / "logs") {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        }
        env.erase("DBUS_SESSION_BUS_ADDRESS");  // no session bus: no tray, no notifications
        if (!bus.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
        for (const char* dir : {"data", "run", "config", "cache"}) std::filesystem::create_directories(home.path() / dir);
        env["XDG_DATA_HOME"] = (home.path() / "data").string();
        env["XDG_RUNTIME_DIR"] = (home.path() / "run").string();
        env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
        env["XDG_CACHE_HOME"] = (home.path() / "cache").string();
        env["HOME"] = home.path().string();
        env["NO_AT_BRIDGE"] = "1";
        for (const auto& kv : with_program_env(driver.env())) {
            const auto eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        std::vector<std::string> entries;
        for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(KORVA_HUB_PROGRAM), nullptr};
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (home.path() / err).c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (home.path() / "stdout.log").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // As a desktop starts it: what the test runner left open is not the program's.
        posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
        if (::posix_spawn(&_pid, KORVA_HUB_PROGRAM, &files, nullptr, argv, envp.data()) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    HubRun(const HubRun&) = delete;
    HubRun& operator=(const HubRun&) = delete;
    ~HubRun() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        expect_bridge_turn_kept(_logs);
    }
    bool started() const { return _pid > 0; }
    pid_t pid() const { return _pid; }
    // Asks it to end as the desktop would and waits (bounded) for its status.
    std::optional<int> end(std::chrono::seconds wait = std::chrono::seconds(60)) {
        ::kill(_pid, SIGTERM);
        return exit_status(wait);
    }
    // Its exit status once it has ended by itself, within `wait`.
    std::optional<int> exit_status(std::chrono::seconds wait = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(20'000);
        }
        return std::nullopt;
    }

private:
    std::filesystem::path _logs;
    pid_t _pid = -1;
};

}  // namespace hub_test
