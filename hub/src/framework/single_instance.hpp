#pragma once

// One running hub per user: the first process listens on a per-user Unix
// socket; a later one hands its arguments over and ends. The peer's uid is
// checked on both sides, and a stale socket is replaced under a file lock.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/expected.hpp"

namespace device_manager::framework {

// $XDG_RUNTIME_DIR/<identifier>/instance.sock, else /tmp/<identifier>-<uid>/instance.sock.
std::filesystem::path instance_socket_path(std::string_view identifier);

class SingleInstance {
public:
    using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;
    enum class Role { Primary, HandedOver };

    // Primary: `instance` listens and calls `on_second` on its own thread.
    // HandedOver: a running instance took the arguments.
    static Expected<Role> acquire(const std::filesystem::path& socket, std::vector<std::string> args,
                                  OnSecond on_second, std::unique_ptr<SingleInstance>& instance);
    ~SingleInstance();

private:
    SingleInstance(int fd, std::filesystem::path path, OnSecond on_second);
    void serve();
    int _fd;
    int _wake[2];
    std::filesystem::path _path;
    OnSecond _on_second;
    std::thread _thread;
};

}  // namespace device_manager::framework
