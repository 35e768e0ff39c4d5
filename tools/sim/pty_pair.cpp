#include "sim/pty_pair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korva::sim {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("pty_pair: ") + what + ": " + std::strerror(errno));
}

void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) fail("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr");
}

}  // namespace

pty_pair::pty_pair() {
    // Both ends close-on-exec from their creation: a program started
    // meanwhile (a service under test) must not hold the pair open, for its
    // end would keep the path and its number taken.
    _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_master < 0) fail("posix_openpt");
    char name[256] = {};
    if (::grantpt(_master) != 0 || ::unlockpt(_master) != 0 ||
        ::ptsname_r(_master, name, sizeof name) != 0)
        fail("ptsname");
    _slave_path = name;
    _slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_slave < 0) fail("open");
    make_raw(_slave);
    const int flags = ::fcntl(_master, F_GETFL);
    if (flags < 0 || ::fcntl(_master, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
}

pty_pair::~pty_pair() {
    hang_up();
    if (_slave >= 0) ::close(_slave);
}

void pty_pair::hang_up() {
    if (_master >= 0) ::close(_master);
    _master = -1;
}

unsigned pty_pair::line_baud() const {
    termios t{};
    if (_slave < 0 || ::tcgetattr(_slave, &t) != 0) return 0;
    static constexpr struct {
        speed_t code;
        unsigned baud;
    } rates[] = {{B110, 110},     {B134, 134},     {B150, 150},      {B300, 300},      {B1200, 1200},
                 {B2400, 2400},   {B4800, 4800},   {B9600, 9600},    {B19200, 19200},  {B38400, 38400},
                 {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    const speed_t code = ::cfgetospeed(&t);
    for (const auto& r : rates)
        if (r.code == code) return r.baud;
    return 0;
}

bool pty_pair::client_locked() const {
    if (_slave < 0) return false;
    if (::flock(_slave, LOCK_EX | LOCK_NB) == 0) {
        ::flock(_slave, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace korva::sim
