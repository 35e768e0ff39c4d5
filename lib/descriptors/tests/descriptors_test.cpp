// Each kind of descriptor opened closes on exec, and a program started
// through the helpers gets 0, 1 and 2 only, whatever else is left inheritable.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "descriptors/asio.hpp"
#include "temp_tree.hpp"

namespace {

bool closes_on_exec(int fd) { return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC); }

TEST(Descriptors, EveryKindClosesOnExec) {
    descriptors_test::TempTree tmp;
    const auto file = (tmp.top() / "f").string();
    std::ofstream(file) << "x";
    // A listener of Asio's through the helpers, and a connection waiting on it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    descriptors::open_socket(acceptor, boost::asio::ip::tcp::v4(), ec);
    ASSERT_FALSE(ec) << ec.message();
    acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    acceptor.non_blocking(true);
    boost::asio::ip::tcp::socket peer(io), accepted(io);
    peer.connect(acceptor.local_endpoint());
    descriptors::accept_waiting(acceptor, accepted, ec);
    ASSERT_FALSE(ec) << ec.message();
    int ends[2] = {-1, -1};
    ASSERT_EQ(descriptors::make_pipe(ends), 0);
    std::FILE* stream = descriptors::open_stream(file.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    const int dir = descriptors::open_file(tmp.top().c_str(), O_PATH | O_DIRECTORY);

    const struct {
        const char* kind;
        int fd;
        bool close = true;  // else its owner closes it
    } opened[] = {
        {"file", descriptors::open_file(file.c_str(), O_RDONLY)},
        {"file at", descriptors::open_file_at(dir, "f", O_RDONLY)},
        {"file beneath", descriptors::open_beneath(dir, "f", O_RDONLY)},
        {"directory", dir},
        {"stream", ::fileno(stream), false},
        {"socket", descriptors::make_socket(AF_UNIX, SOCK_STREAM, 0)},
        {"Asio's acceptor", acceptor.native_handle(), false},
        {"Asio's accepted connection", accepted.native_handle(), false},
        {"pipe's read end", ends[0]},
        {"pipe's write end", ends[1]},
        {"eventfd", descriptors::make_eventfd(0)},
        {"inotify", descriptors::make_inotify()},
        {"duplicate", descriptors::duplicate(STDERR_FILENO)},
        {"a library's own", descriptors::close_on_exec(::open("/dev/null", O_RDONLY))},
    };
    for (const auto& o : opened) {
        EXPECT_TRUE(closes_on_exec(o.fd)) << o.kind << " " << o.fd;
        if (o.fd >= 0 && o.close) ::close(o.fd);
    }
    std::fclose(stream);
}

TEST(Descriptors, AProgramStartedGetsTheStandardThreeAndWhatItIsHanded) {
    descriptors_test::TempTree tmp;
    const int left = ::open("/dev/null", O_RDONLY);  // inheritable, as a library may leave one
    ASSERT_GE(left, 3);
    int err[2];
    ASSERT_EQ(descriptors::make_pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const std::string script = "ls /proc/self/fd > " + (tmp.top() / "fds").string() + "; echo handed >&2";
    char sh[] = "sh", c[] = "-c";
    char* argv[] = {sh, c, const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(descriptors::spawn(pid, "sh", &actions, argv, environ, true), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    std::string said;
    char buf[64];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(said, "handed\n");
    // ls lists the directory it reads as well: 3.
    EXPECT_EQ(descriptors_test::file_text(tmp.top() / "fds"), "0\n1\n2\n3\n");
    ::close(err[0]);
    ::close(left);
}

}  // namespace
