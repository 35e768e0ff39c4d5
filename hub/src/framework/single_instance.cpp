#include "framework/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "descriptors/descriptors.hpp"
#include "framework/ordered_json.hpp"

#include "service/json_text.hpp"

namespace device_manager::framework {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_message = 64 * 1024;

using R = Expected<SingleInstance::Role>;

std::string err(const std::string& what) { return what + ": " + std::strerror(errno); }

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

sockaddr_un address(const fs::path& p, bool& fits) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    fits = p.native().size() < sizeof a.sun_path;
    if (fits) std::memcpy(a.sun_path, p.c_str(), p.native().size() + 1);
    return a;
}

bool send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one line within the limit and the deadline.
bool read_line(int fd, std::string& out, int timeout_ms) {
    char buf[4096];
    while (out.size() < max_message) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
        if (const auto nl = out.find('\n'); nl != std::string::npos) {
            out.resize(nl);
            return true;
        }
    }
    return false;
}

}  // namespace

fs::path instance_socket_path(std::string_view identifier) {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && fs::path(x).is_absolute())
        return fs::path(x) / identifier / "instance.sock";
    return fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid())) / "instance.sock";
}

R SingleInstance::acquire(const fs::path& socket, std::vector<std::string> args, OnSecond on_second,
                          std::unique_ptr<SingleInstance>& instance) {
    const auto dir = socket.parent_path();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return R::failure(err("cannot create " + dir.string()));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
        return R::failure(dir.string() + " is not a private directory of this user");
    bool fits;
    const auto addr = address(socket, fits);
    if (!fits) return R::failure("socket path too long: " + socket.string());

    const auto lock_path = dir / "instance.lock";
    const int lock = descriptors::open_file(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0) return R::failure(err("cannot open " + lock_path.string()));
    ::flock(lock, LOCK_EX);
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};

    // A running instance answers; hand the arguments over.
    const int c = descriptors::make_socket(AF_UNIX, SOCK_STREAM, 0);
    if (c < 0) return R::failure(err("socket"));
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        std::string ack;
        char cwd[4096];
        const std::string message =
            device_manager::ordered_json{{"args", args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}}.dump(
                -1, ' ', false, device_manager::ordered_json::error_handler_t::replace) +
            "\n";
        const bool ok = peer_is_us(c) && send_all(c, message) && read_line(c, ack, 5000) && ack == "ok";
        ::close(c);
        if (ok) return Role::HandedOver;
        return R::failure("the running instance did not take the arguments");
    }
    ::close(c);

    // Nobody listens: the socket, if any, is stale.
    ::unlink(socket.c_str());
    const int fd = descriptors::make_socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return R::failure(err("socket"));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        const auto e = err("cannot listen on " + socket.string());
        ::close(fd);
        return R::failure(e);
    }
    instance.reset(new SingleInstance(fd, socket, std::move(on_second)));
    return Role::Primary;
}

SingleInstance::SingleInstance(int fd, fs::path path, OnSecond on_second)
    : _fd(fd), _path(std::move(path)), _on_second(std::move(on_second)) {
    if (descriptors::make_pipe(_wake) != 0) _wake[0] = _wake[1] = -1;
    _thread = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
    if (_wake[1] >= 0) [[maybe_unused]] auto n = ::write(_wake[1], "x", 1);
    if (_thread.joinable()) _thread.join();
    ::close(_fd);
    ::unlink(_path.c_str());
    if (_wake[0] >= 0) ::close(_wake[0]);
    if (_wake[1] >= 0) ::close(_wake[1]);
}

void SingleInstance::serve() {
    for (;;) {
        pollfd p[2] = {{_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (::poll(p, _wake[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        const int c = descriptors::accept_connection(_fd);
        if (c < 0) continue;
        std::string line;
        if (peer_is_us(c) && read_line(c, line, 2000)) {
            auto v = json::parse_value(line);
            std::vector<std::string> args;
            std::string cwd;
            bool ok = v && v->is_object();
            if (ok) {
                const auto a = v->find("args");
                const auto d = v->find("cwd");
                ok = a != v->end() && a->is_array() && d != v->end() && d->is_string();
                if (ok)
                    for (const auto& e : *a) {
                        if (!e.is_string()) {
                            ok = false;
                            break;
                        }
                        args.push_back(e.get<std::string>());
                    }
                if (ok) cwd = d->get<std::string>();
            }
            if (ok) {
                send_all(c, "ok\n");
                if (_on_second) _on_second(std::move(args), std::move(cwd));
            }
        }
        ::close(c);
    }
}

}  // namespace device_manager::framework
