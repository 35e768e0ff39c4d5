#include "serial_port/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "descriptors/descriptors.hpp"

namespace serial_port {

Error os_error(ErrorKind kind, std::string_view what, int errno_value) {
    std::string message(what);
    if (!message.empty()) message += ": ";
    message += std::strerror(errno_value);
    return {kind, std::move(message), errno_value};
}

Result<> SerialPort::read_exact(std::span<std::uint8_t> into) {
    while (!into.empty()) {
        auto n = read(into);
        if (!n) return unexpected(std::move(n).error());
        if (*n == 0) return unexpected(Error{ErrorKind::UnexpectedEof, "failed to fill whole buffer"});
        into = into.subspan(*n);
    }
    return {};
}

Result<> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = write(bytes);
        if (!n) return unexpected(std::move(n).error());
        if (*n == 0) return unexpected(Error{ErrorKind::Io, "failed to write whole buffer"});
        bytes = bytes.subspan(*n);
    }
    return {};
}

namespace {

struct Speed {
    std::uint32_t baud;
    speed_t code;
};
constexpr std::array<Speed, 31> speeds{{
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}, {0, B0},
}};

Error errno_error(std::string_view what) {
    const int e = errno;
    const ErrorKind kind = (e == ENOENT || e == ENODEV || e == ENXIO || e == EIO) ? ErrorKind::NoDevice : ErrorKind::Io;
    return os_error(kind, what, e);
}

Error timed_out() { return {ErrorKind::TimedOut, "Operation timed out"}; }

class TtyPort final : public SerialPort {
public:
    TtyPort(int fd, std::string path, std::chrono::milliseconds timeout)
        : _fd(fd), _path(std::move(path)), _timeout(timeout) {}
    ~TtyPort() override {
        // The exclusive mark outlives this descriptor while another is open
        // (a pty's other users): leave the port as it was found.
        ::ioctl(_fd, TIOCNXCL);
        ::close(_fd);
    }
    TtyPort(const TtyPort&) = delete;
    TtyPort& operator=(const TtyPort&) = delete;

    std::string name() const override { return _path; }

    Result<std::uint32_t> baud_rate() const override {
        auto t = attributes();
        if (!t) return unexpected(std::move(t).error());
        const speed_t code = ::cfgetospeed(&*t);
        for (const Speed& s : speeds)
            if (s.code == code) return s.baud;
        return unexpected(Error{ErrorKind::Unsupported, "unknown baud rate code"});
    }
    Result<DataBits> data_bits() const override {
        auto t = attributes();
        if (!t) return unexpected(std::move(t).error());
        switch (t->c_cflag & CSIZE) {
            case CS5: return DataBits::Five;
            case CS6: return DataBits::Six;
            case CS7: return DataBits::Seven;
            default: return DataBits::Eight;
        }
    }
    Result<FlowControl> flow_control() const override {
        auto t = attributes();
        if (!t) return unexpected(std::move(t).error());
        if (t->c_cflag & CRTSCTS) return FlowControl::Hardware;
        if (t->c_iflag & (IXON | IXOFF)) return FlowControl::Software;
        return FlowControl::None;
    }
    Result<Parity> parity() const override {
        auto t = attributes();
        if (!t) return unexpected(std::move(t).error());
        if (!(t->c_cflag & PARENB)) return Parity::None;
        return (t->c_cflag & PARODD) ? Parity::Odd : Parity::Even;
    }
    Result<StopBits> stop_bits() const override {
        auto t = attributes();
        if (!t) return unexpected(std::move(t).error());
        return (t->c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
    }
    std::chrono::milliseconds timeout() const override { return _timeout; }

    Result<> set_baud_rate(std::uint32_t baud) override {
        return change([baud](termios& t) -> Result<> {
            for (const Speed& s : speeds)
                if (s.baud == baud && baud != 0) {
                    ::cfsetispeed(&t, s.code);
                    ::cfsetospeed(&t, s.code);
                    return {};
                }
            return unexpected(Error{ErrorKind::InvalidInput, "unsupported baud rate " + std::to_string(baud)});
        });
    }
    Result<> set_data_bits(DataBits bits) override {
        return change([bits](termios& t) -> Result<> {
            constexpr std::array<tcflag_t, 4> sizes{CS5, CS6, CS7, CS8};
            t.c_cflag = (t.c_cflag & ~CSIZE) | sizes[static_cast<std::size_t>(bits)];
            return {};
        });
    }
    Result<> set_flow_control(FlowControl flow) override {
        return change([flow](termios& t) -> Result<> {
            t.c_cflag &= ~CRTSCTS;
            t.c_iflag &= ~(IXON | IXOFF | IXANY);
            if (flow == FlowControl::Hardware) t.c_cflag |= CRTSCTS;
            if (flow == FlowControl::Software) t.c_iflag |= IXON | IXOFF;
            return {};
        });
    }
    Result<> set_parity(Parity parity) override {
        return change([parity](termios& t) -> Result<> {
            t.c_cflag &= ~(PARENB | PARODD);
            if (parity != Parity::None) t.c_cflag |= PARENB;
            if (parity == Parity::Odd) t.c_cflag |= PARODD;
            return {};
        });
    }
    Result<> set_stop_bits(StopBits bits) override {
        return change([bits](termios& t) -> Result<> {
            if (bits == StopBits::Two)
                t.c_cflag |= CSTOPB;
            else
                t.c_cflag &= ~CSTOPB;
            return {};
        });
    }
    Result<> set_timeout(std::chrono::milliseconds timeout) override {
        if (timeout.count() < 0) return unexpected(Error{ErrorKind::InvalidInput, "negative time-out"});
        _timeout = timeout;
        return {};
    }

    Result<> write_request_to_send(bool level) override { return modem_line(TIOCM_RTS, level); }
    Result<> write_data_terminal_ready(bool level) override { return modem_line(TIOCM_DTR, level); }
    Result<bool> read_clear_to_send() override { return modem_status(TIOCM_CTS); }
    Result<bool> read_data_set_ready() override { return modem_status(TIOCM_DSR); }
    Result<bool> read_ring_indicator() override { return modem_status(TIOCM_RI); }
    Result<bool> read_carrier_detect() override { return modem_status(TIOCM_CD); }
    Result<> set_break() override { return call(::ioctl(_fd, TIOCSBRK), "set break"); }
    Result<> clear_break() override { return call(::ioctl(_fd, TIOCCBRK), "clear break"); }

    Result<std::uint32_t> bytes_to_read() override { return queued(TIOCINQ, "bytes to read"); }
    Result<std::uint32_t> bytes_to_write() override { return queued(TIOCOUTQ, "bytes to write"); }
    Result<> clear(ClearBuffer which) override {
        constexpr std::array<int, 3> queues{TCIFLUSH, TCOFLUSH, TCIOFLUSH};
        return call(::tcflush(_fd, queues[static_cast<std::size_t>(which)]), "clear");
    }
    Result<std::unique_ptr<SerialPort>> try_clone() const override {
        const int fd = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return unexpected(errno_error("clone"));
        return std::unique_ptr<SerialPort>(new TtyPort(fd, _path, _timeout));
    }

    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        if (into.empty()) return std::size_t{0};
        for (bool waited = false;;) {
            const ssize_t n = ::read(_fd, into.data(), into.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return unexpected(errno_error("read"));
            if (waited) return unexpected(timed_out());
            auto ready = wait(POLLIN);
            if (!ready) return unexpected(std::move(ready).error());
            waited = true;
        }
    }
    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty()) return std::size_t{0};
        for (bool waited = false;;) {
            const ssize_t n = ::write(_fd, bytes.data(), bytes.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return unexpected(errno_error("write"));
            if (waited) return unexpected(timed_out());
            auto ready = wait(POLLOUT);
            if (!ready) return unexpected(std::move(ready).error());
            waited = true;
        }
    }
    Result<> flush() override {
        while (::tcdrain(_fd) != 0)
            if (errno != EINTR) return unexpected(errno_error("flush"));
        return {};
    }

private:
    Result<termios> attributes() const {
        termios t{};
        if (::tcgetattr(_fd, &t) != 0) return unexpected(errno_error("tcgetattr"));
        return t;
    }
    template <class F>
    Result<> change(F&& edit) {
        auto t = attributes();
        if (!t) return unexpected(std::move(t).error());
        if (auto r = edit(*t); !r) return r;
        if (::tcsetattr(_fd, TCSANOW, &*t) != 0) return unexpected(errno_error("tcsetattr"));
        return {};
    }
    static Result<> call(int rc, std::string_view what) {
        if (rc != 0) return unexpected(errno_error(what));
        return {};
    }
    Result<> modem_line(int line, bool level) {
        return call(::ioctl(_fd, level ? TIOCMBIS : TIOCMBIC, &line), "modem line");
    }
    Result<bool> modem_status(int line) {
        int bits = 0;
        if (::ioctl(_fd, TIOCMGET, &bits) != 0) return unexpected(errno_error("modem status"));
        return (bits & line) != 0;
    }
    Result<std::uint32_t> queued(unsigned long request, std::string_view what) {
        int n = 0;
        if (::ioctl(_fd, request, &n) != 0) return unexpected(errno_error(what));
        return static_cast<std::uint32_t>(n < 0 ? 0 : n);
    }
    // Ready within the time-out, or TimedOut; a hang-up counts as ready so
    // that the next call reports it.
    Result<> wait(short events) {
        pollfd p{_fd, events, 0};
        const auto ms = _timeout.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(_timeout.count());
        for (;;) {
            const int rc = ::poll(&p, 1, ms);
            if (rc > 0) return {};
            if (rc == 0) return unexpected(timed_out());
            if (errno != EINTR) return unexpected(errno_error("poll"));
        }
    }

    int _fd;
    std::string _path;
    std::chrono::milliseconds _timeout;
};

}  // namespace

Result<std::unique_ptr<SerialPort>> open(const OpenOptions& options) {
    if (options.timeout.count() < 0) return unexpected(Error{ErrorKind::InvalidInput, "negative time-out"});
    const int fd = descriptors::open_file(options.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return unexpected(errno_error(options.path));
    auto fail = [fd](Error e) {
        ::close(fd);
        return unexpected(std::move(e));
    };
    if (!::isatty(fd)) return fail(Error{ErrorKind::NoDevice, options.path + ": not a terminal", ENOTTY});
    // The lock holds against every process that asks for it, root included.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        return fail(e == EWOULDBLOCK ? Error{ErrorKind::Io, options.path + ": port is in use", EBUSY}
                                     : os_error(ErrorKind::Io, options.path, e));
    }
    if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno_error(options.path));

    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        Error e = errno_error(options.path);
        ::ioctl(fd, TIOCNXCL);
        return fail(std::move(e));
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | PARENB | PARODD | CRTSCTS);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN 0 an empty read returns 0 instead of EAGAIN, which would
    // read as the end of the port.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    auto port = std::make_unique<TtyPort>(fd, options.path, options.timeout);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return unexpected(errno_error(options.path));
    if (auto r = port->set_baud_rate(options.baud_rate); !r) return unexpected(std::move(r).error());
    return std::unique_ptr<SerialPort>(std::move(port));
}

}  // namespace serial_port
