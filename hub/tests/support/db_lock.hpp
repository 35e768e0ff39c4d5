#pragma once
// Another process holding "telemetry.sqlite3" locked until released.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace hub_test {

class DbLock {
public:
    DbLock(const std::string& program, const std::filesystem::path& db) : DbLock(program, db, [](pid_t) {}) {}
    // `meanwhile(pid)` runs once the holder has started, before its word is awaited.
    template <class Meanwhile>
    DbLock(const std::string& program, const std::filesystem::path& db, Meanwhile meanwhile) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string path = db.string();
        char* argv[] = {const_cast<char*>(program.c_str()), path.data(), nullptr};
        const bool spawned = ::posix_spawn(&_pid, program.c_str(), &fa, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        _to = in[1];
        if (spawned) meanwhile(_pid);
        char buf[16] = {};
        // A holder that never says it holds the lock is taken for one that does not.
        pollfd said{out[0], POLLIN, 0};
        held = spawned && ::poll(&said, 1, 60'000) > 0 && ::read(out[0], buf, sizeof buf - 1) > 0 &&
               std::string(buf) == "locked\n";
        if (spawned && !held) std::fprintf(stderr, "the database lock holder did not say it held the lock\n");
        ::close(out[0]);
    }
    ~DbLock() { release(); }
    // Ends the holder; true when it committed and exited cleanly.
    bool release() {
        if (_to >= 0) ::close(_to);
        _to = -1;
        if (_pid <= 0) return false;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "the database lock holder did not exit within 60 s: killed\n");
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                _pid = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _pid = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    bool held = false;

private:
    pid_t _pid = 0;
    int _to = -1;
};

}  // namespace hub_test
