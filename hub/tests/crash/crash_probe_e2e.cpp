// The crash probe with its own reporter copy, reporting to an HTTPS stand-in.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <fcntl.h>

#include <gtest/gtest.h>
#include "framework/ordered_json.hpp"

#include "crash/dump.hpp"
#include "crash/reporter.hpp"
#include "support/https_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = device_manager::ordered_json;

struct Ended {
    bool exited = false;
    int code = 0;  // the exit status or the signal
};

Ended wait_child(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return {false, -1};
    return WIFEXITED(status) ? Ended{true, WEXITSTATUS(status)} : Ended{false, WTERMSIG(status)};
}

class CrashProbe : public testing::Test {
protected:
    void SetUp() override {
        // The copy outlives the probe: it becomes ours, so its status is seen.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        consent(true);
    }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    std::filesystem::path settings() const { return dir.path() / "data" / "co.korva.device-manager" / "settings.json"; }
    void consent(bool yes) {
        std::filesystem::create_directories(settings().parent_path());
        std::ofstream(settings()) << (yes ? R"({"privacyConsentVersion":2,"crashReports":true})"
                                          : R"({"privacyConsentVersion":2,"crashReports":false})");
    }

    // In a forked child: the probe's (or its copy's) home, stand-in and time limit.
    void probe_environment() const {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
        ::setenv("KORVA_PROBE_DESTINATION", stand_in.destination().c_str(), 1);
        ::setenv("KORVA_PROBE_CA", stand_in.ca_file.c_str(), 1);
        // Reports in flight at the end get as long as a loaded machine needs.
        ::setenv("KORVA_PROBE_SHUTDOWN_MS", "60000", 1);
    }
    // Starts the probe and waits until it is armed; the copy's pid is known then.
    void start(const char* mode) {
        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        probe = ::fork();
        if (probe == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            probe_environment();
            if (!load.empty()) ::setenv("KORVA_PROBE_LOAD", load.c_str(), 1);
            // ASan's own report of the deliberate fault is not wanted.
            ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0", 1);
            ::execl(KORVA_CRASH_PROBE, KORVA_CRASH_PROBE, mode, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_probe = in[1];
        from_probe = ::fdopen(out[0], "r");
        char line[64] = {};
        ASSERT_TRUE(std::fgets(line, sizeof line, from_probe)) << "the probe ended before it was armed";
        ASSERT_EQ(std::sscanf(line, "armed %d", &copy), 1) << line;
        // The session's start has arrived before anything ends the probe.
        if (copy > 0) {
            ASSERT_TRUE(stand_in.wait_for(1));
        }
    }
    // Lets the probe go on; both processes end.
    Ended go() {
        const char go[] = "go\n";
        EXPECT_EQ(::write(to_probe, go, sizeof go - 1), static_cast<ssize_t>(sizeof go - 1));
        ::close(to_probe);
        const auto ended = wait_child(probe);
        std::fclose(from_probe);
        if (copy > 0) {
            const auto c = wait_child(copy);
            EXPECT_TRUE(c.exited && c.code == 0) << "the copy ends with 0 once the probe is gone";
        }
        return ended;
    }
    // What reached the stand-in, by type; the copy has ended, so all of it.
    std::vector<Json> of_type(const char* type) const {
        std::vector<Json> out;
        for (const auto& r : stand_in.requests()) {
            auto e = Json::parse(r.body);
            if (e["type"] == type) out.push_back(std::move(e));
        }
        return out;
    }

    hub_test::TempDir dir;
    hub_test::HttpsStandIn stand_in{dir.path()};
    std::string load;  // a library the probe loads once armed
    pid_t probe = -1;
    int copy = -1;
    int to_probe = -1;
    FILE* from_probe = nullptr;
};

struct Fatal {
    const char* mode;
    int signo;
    const char* name;
};

class CrashProbeSignal : public CrashProbe, public testing::WithParamInterface<Fatal> {};

TEST_P(CrashProbeSignal, OneReportWithTheBreadcrumbsAndTheDumpFromTheCopy) {
    const auto& f = GetParam();
    start(f.mode);
    ASSERT_GT(copy, 0) << "consent and a destination start the copy";
    const auto ended = go();
    EXPECT_FALSE(ended.exited);
    EXPECT_EQ(ended.code, f.signo);

    const auto events = of_type("event");
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e["release"], "device-manager@1.7.0");
    EXPECT_EQ(e["level"], "fatal");
    EXPECT_EQ(e["kind"], "signal");
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(std::string("fatal signal ") + f.name + " (" +
                                                            std::to_string(f.signo) + ") at "))
        << e["message"];
    const auto crumbs = e["breadcrumbs"];
    ASSERT_GE(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[crumbs.size() - 2], Json::parse(R"({"category":"probe","message":"started","level":"info"})"));
    EXPECT_EQ(crumbs.back(),
              Json::parse(R"({"category":"probe","message":"about to crash","level":"warning","data":{"step":2}})"));
    const auto& dump = e["dump"];
    EXPECT_EQ(dump["signal"], f.signo);
    EXPECT_EQ(dump["pid"], probe);
    EXPECT_FALSE(dump["modules"].empty());
    EXPECT_FALSE(dump["registers"].empty());
    ASSERT_FALSE(e["frames"].empty());
    bool in_probe = false;
    for (const auto& fr : e["frames"]) in_probe = in_probe || fr["module"] == KORVA_CRASH_PROBE;
    EXPECT_TRUE(in_probe) << e["frames"];

    // The dump stays in the cache directory under the report's id.
    const auto stored = dir.path() / "cache" / "co.korva.device-manager" / "crash-dumps" /
                        (e["event_id"].get<std::string>() + ".json");
    ASSERT_TRUE(std::filesystem::exists(stored));
    std::ifstream in(stored);
    EXPECT_EQ(Json::parse(in), dump);

    // One session for the run: opened by the probe, ended by the copy.
    const auto sessions = of_type("session");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["init"], true);
    EXPECT_EQ(sessions[0]["status"], "ok");
    EXPECT_EQ(sessions[1]["status"], "crashed");
    EXPECT_EQ(sessions[1]["session"], sessions[0]["session"]);
    EXPECT_EQ(e["session"], sessions[0]["session"]);
    for (const auto& r : stand_in.requests()) EXPECT_EQ(r.headers.at("x-korva-crash-key"), "0123456789abcdef0123456789abcdef");
}

INSTANTIATE_TEST_SUITE_P(Fatal, CrashProbeSignal,
                         testing::Values(Fatal{"segv", SIGSEGV, "SIGSEGV"}, Fatal{"abort", SIGABRT, "SIGABRT"}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST_F(CrashProbe, TheDumpListsLibrariesLoadedAfterTheCopyStarted) {
    load = KORVA_LATE_LIBRARY;
    start("segv");
    ASSERT_GT(copy, 0);
    EXPECT_EQ(go().code, SIGSEGV);
    const auto events = of_type("event");
    ASSERT_EQ(events.size(), 1u);
    const auto canonical = std::filesystem::canonical(KORVA_LATE_LIBRARY).string();
    bool listed = false;
    for (const auto& m : events[0]["dump"]["modules"]) listed = listed || m["path"] == canonical;
    EXPECT_TRUE(listed) << events[0]["dump"]["modules"];
}

TEST_F(CrashProbe, AnUncaughtExceptionIsReportedThenEndsWith101) {
    start("throw");
    const auto ended = go();
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.code, 101);
    const auto events = of_type("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "exception");
    EXPECT_EQ(events[0]["level"], "fatal");
    EXPECT_EQ(events[0]["message"], "uncaught exception of type std::runtime_error: probe exception");
    EXPECT_FALSE(events[0]["frames"].empty());
    EXPECT_FALSE(events[0].contains("dump"));
    const auto sessions = of_type("session");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1]["status"], "crashed");
}

TEST_F(CrashProbe, ConsentWithdrawnBeforeTheCrashSendsNothingMore) {
    start("segv");
    ASSERT_GT(copy, 0);
    consent(false);
    const auto ended = go();
    EXPECT_EQ(ended.code, SIGSEGV);
    EXPECT_TRUE(of_type("event").empty());
    const auto sessions = of_type("session");
    ASSERT_EQ(sessions.size(), 1u) << "only the session's start, sent while consent held";
    EXPECT_EQ(sessions[0]["init"], true);
}

TEST_F(CrashProbe, ANormalEndClosesTheSessionAsExited) {
    start("exit");
    const auto ended = go();
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.code, 0);
    EXPECT_TRUE(of_type("event").empty());
    const auto sessions = of_type("session");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1]["status"], "exited");
}

TEST_F(CrashProbe, WithoutConsentNoCopyStartsAndNothingIsSent) {
    consent(false);
    start("segv");
    EXPECT_EQ(copy, -1);
    EXPECT_EQ(go().code, SIGSEGV);
    EXPECT_TRUE(stand_in.requests().empty());
}

}  // namespace

// A copy that reads the program's hello only after its dump (a loaded machine
// can leave the hello half read that long) keeps the mappings it read at the
// crash: the hello's list is older and lacks what was loaded since.
TEST_F(CrashProbe, AHelloReadAfterTheDumpLeavesTheMappingsOfTheCrash) {
    namespace cr = device_manager::crash;
    const auto name = cr::reporter_socket_name();
    // This process plays the program: the copy it starts is its child.
    const pid_t child = ::fork();
    if (child == 0) {
        probe_environment();
        const auto server = std::string(cr::reporter_argument) + "=" + name;
        ::execl(KORVA_CRASH_PROBE, KORVA_CRASH_PROBE, server.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    const auto connect_copy = [&] {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        for (int i = 0; i < 12'000; ++i) {  // a minute
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), length) == 0) return fd;
            ::close(fd);
            ::usleep(5'000);
        }
        return -1;
    };
    const auto send_text = [](int fd, std::string_view text) {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    const int session = connect_copy();
    ASSERT_GE(session, 0) << "the copy never listened";
    const int dump = connect_copy();
    ASSERT_GE(dump, 0);

    const auto hello = Json{{"type", "hello"},       {"pid", ::getpid()}, {"release", "device-manager@1.7.0"},
                            {"session", ""},         {"started", ""},
                            {"modules", Json::array({{{"path", "/stale/at-start.so"}, {"start", 1}, {"end", 2}, {"offset", 0}}})},
                            {"breadcrumbs", Json::array()}}
                           .dump();
    const auto length = static_cast<std::uint32_t>(hello.size());
    const auto frame = std::string(reinterpret_cast<const char*>(&length), sizeof length) + hello;
    ASSERT_TRUE(send_text(session, "S" + frame.substr(0, frame.size() / 2)));

    ASSERT_TRUE(send_text(dump, "D"));
    ucontext_t uc;
    ::getcontext(&uc);
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    ASSERT_TRUE(cr::write_dump(dump, SIGSEGV, &info, &uc));
    pollfd answer{dump, POLLIN, 0};
    ASSERT_EQ(::poll(&answer, 1, 60'000), 1) << "the copy never answered the dump";
    char ack = 0;
    ASSERT_EQ(::read(dump, &ack, 1), 1);

    ASSERT_TRUE(send_text(session, frame.substr(frame.size() / 2)));
    ::close(session);
    ::close(dump);
    const auto ended = wait_child(child);
    EXPECT_TRUE(ended.exited && ended.code == 0);

    const auto events = of_type("event");
    ASSERT_EQ(events.size(), 1u);
    const auto& modules = events[0]["dump"]["modules"];
    char self[4096];
    const auto n = ::readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(n, 0);
    bool stale = false, test_binary = false;
    for (const auto& m : modules) {
        stale = stale || m["path"] == "/stale/at-start.so";
        test_binary = test_binary || m["path"] == std::string(self, static_cast<std::size_t>(n));
    }
    EXPECT_FALSE(stale) << modules;
    EXPECT_TRUE(test_binary) << modules;
}
