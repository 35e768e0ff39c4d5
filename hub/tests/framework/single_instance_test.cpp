#include "framework/single_instance.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace device_manager::framework;

TEST(SingleInstance, SecondProcessHandsItsArgumentsOver) {
    hub_test::TempDir dir;
    const auto sock = dir.path() / "run" / "instance.sock";
    std::filesystem::create_directory(dir.path() / "run");
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> got;
    std::unique_ptr<SingleInstance> primary;
    const auto role = SingleInstance::acquire(sock, {"first"}, [&](std::vector<std::string> args, std::string) {
        std::lock_guard lock(m);
        got = std::move(args);
        cv.notify_all();
    }, primary);
    ASSERT_TRUE(role) << role.error();
    ASSERT_EQ(*role, SingleInstance::Role::Primary);

    const pid_t child = ::fork();
    if (child == 0) {
        std::unique_ptr<SingleInstance> none;
        const auto r = SingleInstance::acquire(sock, {"korva-device-manager", "--autostarted"}, {}, none);
        ::_exit(r && *r == SingleInstance::Role::HandedOver ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); }));
    EXPECT_EQ(got, (std::vector<std::string>{"korva-device-manager", "--autostarted"}));
}

TEST(SingleInstance, StaleSocketIsReplacedAndGarbageIgnored) {
    hub_test::TempDir dir;
    const auto run = dir.path() / "run";
    std::filesystem::create_directory(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    const auto sock = run / "instance.sock";
    {  // a socket file nobody listens on
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, sock.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    int calls = 0;
    std::unique_ptr<SingleInstance> primary;
    const auto role = SingleInstance::acquire(sock, {}, [&](auto, auto) { ++calls; }, primary);
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, SingleInstance::Role::Primary);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string junk = "{\"args\":[1]}\n";
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed without an answer
    ::close(fd);
    primary.reset();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST(SingleInstance, RefusesADirectoryOthersCanEnter) {
    hub_test::TempDir dir;
    const auto run = dir.path() / "open";
    std::filesystem::create_directory(run);
    std::filesystem::permissions(run, std::filesystem::perms::all);
    std::unique_ptr<SingleInstance> primary;
    EXPECT_FALSE(SingleInstance::acquire(run / "instance.sock", {}, {}, primary));
}
