// The korva-smp command as a program, against the simulated boot loader.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include "framework/ordered_json.hpp"

#include "smp_support.hpp"
#include "sim/pty_pair.hpp"

namespace {

using korva::sim::smp_boot_loader;

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end, at most a minute; kills it past that.
Run run(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        std::vector<char*> argv{const_cast<char*>(KORVA_SMP_PROGRAM)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(KORVA_SMP_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Run r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "korva-smp ran for more than a minute";
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(KorvaSmp, RunsTheFourOperations) {
    smp_boot_loader device;
    smp_boot_loader::image_entry e;
    e.version = "3.1.4";
    e.hash = {0xAB};
    device.set_images({e});

    auto list = run({"--port", device.path(), "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    const auto json = device_manager::ordered_json::parse(list.out);
    EXPECT_EQ(json["images"][0]["version"], "3.1.4");
    EXPECT_EQ(json["images"][0]["hash"], "ab");
    EXPECT_EQ(json["splitStatus"], "NotApplicable");

    smp_test::TempDir dir;
    const auto file = dir.path() / "fw.bin";
    smp_test::write_file(file, smp_test::pattern(300));
    auto upload = run({"upload", file.string(), "--port", device.path(), "--baud", "115200"});
    ASSERT_EQ(upload.status, 0) << upload.err;
    EXPECT_EQ(upload.out, "progress 128/300\nprogress 256/300\nprogress 300/300\n");
    EXPECT_EQ(device.image(), smp_test::pattern(300));

    const std::string hash(64, 'c');
    auto test = run({"--port", device.path(), "test", hash, "--confirm"});
    ASSERT_EQ(test.status, 0) << test.err;
    ASSERT_EQ(device.tests().size(), 1u);
    EXPECT_EQ(device.tests()[0].hash, std::vector<std::uint8_t>(32, 0xCC));
    EXPECT_EQ(device.tests()[0].confirm, true);

    auto reset = run({"--port", device.path(), "reset"});
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(device.resets(), 1u);
}

TEST(KorvaSmp, BadUseAndFailuresExitOne) {
    smp_test::TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"list"},
        {"--port"},
        {"--port", "test", "flash"},
        {"--port", "test", "list", "--verbose"},
        {"--port", "test", "list", "extra"},
        {"--port", "test", "upload"},
        {"--port", "test", "upload", (dir.path() / "missing.bin").string()},
        {"--port", "test", "test", "xyz"},
        {"--port", "test", "--baud", "fast", "list"},
        {"--port", "test", "--image", "256", "upload", "f"},
        {"--port", (dir.path() / "ttyNone").string(), "list"},
    };
    for (const auto& args : cases) {
        auto r = run(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_FALSE(r.err.empty()) << shown;
        EXPECT_TRUE(r.out.empty()) << shown;
    }
    auto missing = run({"--port", (dir.path() / "ttyNone").string(), "list"});
    EXPECT_NE(missing.err.find("failed to open serial port "), std::string::npos) << missing.err;
}

TEST(KorvaSmp, APortNothingAnswersOnFailsWithinTheTimeOut) {
    korva::sim::pty_pair silent;
    auto r = run({"--port", silent.slave_path(), "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
}

TEST(KorvaSmp, TheTestPortAnswersToo) {
    auto r = run({"--port", "TEST", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(device_manager::ordered_json::parse(r.out)["images"][0]["version"], "1.0.0");
}

}  // namespace
