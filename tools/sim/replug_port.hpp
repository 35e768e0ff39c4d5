#pragma once

#include <string>

namespace korva::sim {

// A port path that survives a replug: a symlink re-pointed at a fresh pty, as
// a by-id link comes back after a device is unplugged and plugged in again.
class replug_port {
public:
    explicit replug_port(const std::string& target);
    ~replug_port();
    replug_port(const replug_port&) = delete;
    replug_port& operator=(const replug_port&) = delete;

    const std::string& path() const noexcept { return _path; }
    // In one step: an open of path() reaches either the old target or `target`.
    void point_at(const std::string& target);

private:
    std::string _dir;
    std::string _path;
};

}  // namespace korva::sim
