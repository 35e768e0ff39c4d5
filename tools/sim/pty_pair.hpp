#pragma once

#include <string>

namespace korva::sim {

// A pseudo-terminal pair in raw mode. The code under test opens slave_path()
// as it would a serial device; the simulated device works on the master. One
// slave descriptor stays open here, so the pair survives the client closing
// and reopening its port.
class pty_pair {
public:
    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    const std::string& slave_path() const noexcept { return _slave_path; }
    // -1 once hung up.
    int master_fd() const noexcept { return _master; }
    // Closes the master, as unplugging a device does: the client's reads end
    // and the path stops opening. The slave held here keeps the pty's number
    // taken until the pair goes, so that no pty opened meanwhile anywhere on
    // the machine (the kernel hands out the lowest free number) answers at
    // this path in its place.
    void hang_up();
    // The line's speed in baud as the client last set it, 0 for a rate not
    // known here. Read through the slave held here, so it stays readable
    // after the client closed its port and after a hang-up.
    unsigned line_baud() const;
    // Whether a client holds the port with an advisory lock, as the hub's
    // serial layer takes one for as long as its port is open.
    bool client_locked() const;

private:
    int _master = -1;
    int _slave = -1;
    std::string _slave_path;
};

}  // namespace korva::sim
