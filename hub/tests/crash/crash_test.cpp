#include <csignal>
#include <fstream>

#include <sys/socket.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crash/client.hpp"
#include "crash/destination.hpp"
#include "crash/dump.hpp"
#include "crash/gate.hpp"
#include "crash/reporter.hpp"
#include "crash/start.hpp"
#include "support/https_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cr = device_manager::crash;
using Json = device_manager::ordered_json;

constexpr const char* key = "0123456789abcdef0123456789abcdef";

struct DestinationCase {
    const char* text;
    const char* error;  // nullptr: valid
};

TEST(CrashDestination, ReadsKeyHostPortAndProjectOrNamesTheFault) {
    const auto d = cr::parse_destination(std::string("https://") + key + "@crash.korva.co/17");
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->key, key);
    EXPECT_EQ((*d)->host, "crash.korva.co");
    EXPECT_EQ((*d)->port, 443);
    EXPECT_EQ((*d)->envelope_target(), "/api/17/envelope/");
    const auto p = cr::parse_destination(std::string("https://") + key + "@127.0.0.1:8443/9");
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->port, 8443);
    const auto empty = cr::parse_destination("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);

    const DestinationCase bad[] = {
        {"http://0123456789abcdef0123456789abcdef@h/1", "it must begin with https://"},
        {"https://h/1", "no key"},
        {"https://0123456789ABCDEF0123456789abcdef@h/1", "the key must be 32 lowercase hex digits"},
        {"https://0123456789abcdef0123456789abcde@h/1", "the key must be 32 lowercase hex digits"},
        {"https://0123456789abcdef0123456789abcdef@h", "no project"},
        {"https://0123456789abcdef0123456789abcdef@h/", "the project must be a number"},
        {"https://0123456789abcdef0123456789abcdef@h/1/x", "the project must be a number"},
        {"https://0123456789abcdef0123456789abcdef@/1", "the host must be a name or an IPv4 address"},
        {"https://0123456789abcdef0123456789abcdef@h?x/1", "the host must be a name or an IPv4 address"},
        {"https://0123456789abcdef0123456789abcdef@h:0/1", "the port must be a number from 1 to 65535"},
        {"https://0123456789abcdef0123456789abcdef@h:70000/1", "the port must be a number from 1 to 65535"},
    };
    for (const auto& c : bad) {
        const auto r = cr::parse_destination(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), "invalid crash-report destination `" + std::string(c.text) + "`: " + c.error);
    }
}

Json body(const hub_test::Recorded& r) { return Json::parse(r.body); }

// A client aimed at a stand-in of the crash-report service.
class CrashClient : public testing::Test {
protected:
    cr::ClientOptions options(bool sessions = false) {
        cr::ClientOptions o;
        o.destination = **cr::parse_destination(stand_in.destination(key, 42));
        o.release = "device-manager@1.7.0";
        o.session_tracking = sessions;
        o.ca_file = stand_in.ca_file.string();
        o.shutdown_timeout = std::chrono::seconds(60);  // a loaded machine's sends end well within it
        return o;
    }
    void SetUp() override { cr::clear_breadcrumbs(); }
    void TearDown() override { cr::clear_breadcrumbs(); }
    hub_test::TempDir dir;
    hub_test::HttpsStandIn stand_in{dir.path()};
};

TEST_F(CrashClient, PostsTheReportAsOneJsonEnvelopeWithTheKeyInAHeader) {
    cr::add_breadcrumb({"service", "started", cr::BreadcrumbLevel::info, Json{{"port", 10000}}});
    cr::Client client(options());
    auto report = cr::make_report("error", "exception", "boom");
    report.frames = {{"/usr/bin/korva-device-manager", 0x1234}};
    const auto id = report.event_id;
    ASSERT_TRUE(client.capture(std::move(report)));
    client.close();
    ASSERT_TRUE(stand_in.wait_for(1));
    const auto r = stand_in.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/42/envelope/");
    EXPECT_EQ(r.headers.at("x-korva-crash-key"), key);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    const auto e = body(r);
    EXPECT_EQ(e["type"], "event");
    EXPECT_EQ(e["event_id"], id);
    EXPECT_EQ(e["release"], "device-manager@1.7.0");
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["kind"], "exception");
    EXPECT_EQ(e["message"], "boom");
    EXPECT_EQ(e["session"], "");
    EXPECT_EQ(e["breadcrumbs"],
              Json::parse(R"([{"category":"service","message":"started","level":"info","data":{"port":10000}}])"));
    EXPECT_EQ(e["frames"], Json::parse(R"([{"module":"/usr/bin/korva-device-manager","offset":"0x1234"}])"));
    EXPECT_FALSE(e.contains("dump"));
    EXPECT_EQ(stand_in.requests().size(), 1u);
}

TEST_F(CrashClient, OneSessionPerRunFromStartToItsEnd) {
    {
        cr::Client client(options(true));
        ASSERT_EQ(client.session_id().size(), 32u);
        ASSERT_TRUE(client.capture(cr::make_report("error", "page", "x")));
        client.close(cr::SessionStatus::crashed);
        client.close();  // once
    }
    ASSERT_TRUE(stand_in.wait_for(3));
    std::vector<Json> sessions;
    std::string event_session;
    for (const auto& r : stand_in.requests()) {
        const auto e = body(r);
        if (e["type"] == "session") sessions.push_back(e);
        else event_session = e["session"];
    }
    ASSERT_EQ(sessions.size(), 2u);
    // Sent concurrently: the order of arrival is free.
    if (sessions[0]["init"] == false) std::swap(sessions[0], sessions[1]);
    EXPECT_EQ(sessions[0]["status"], "ok");
    EXPECT_EQ(sessions[0]["init"], true);
    EXPECT_EQ(sessions[1]["status"], "crashed");
    EXPECT_EQ(sessions[1]["errors"], 1);
    EXPECT_EQ(sessions[0]["session"], sessions[1]["session"]);
    EXPECT_EQ(sessions[0]["started"], sessions[1]["started"]);
    EXPECT_EQ(event_session, sessions[0]["session"]);
    EXPECT_EQ(stand_in.requests().size(), 3u);
}

TEST_F(CrashClient, TheBeforeSendCallbackDropsOrKeepsEachReport) {
    auto o = options();
    o.before_send = [](cr::Report r) -> std::optional<cr::Report> {
        if (r.message == "drop") return std::nullopt;
        return r;
    };
    cr::Client client(std::move(o));
    EXPECT_FALSE(client.capture(cr::make_report("error", "page", "drop")));
    EXPECT_TRUE(client.capture(cr::make_report("error", "page", "keep")));
    client.close();
    EXPECT_FALSE(client.capture(cr::make_report("error", "page", "after close")));
    ASSERT_TRUE(stand_in.wait_for(1));
    ASSERT_EQ(stand_in.requests().size(), 1u);
    EXPECT_EQ(body(stand_in.requests()[0])["message"], "keep");
}

TEST_F(CrashClient, WithoutADestinationNothingIsSent) {
    auto o = options(true);
    o.destination.reset();
    cr::Client client(std::move(o));
    EXPECT_FALSE(client.enabled());
    EXPECT_TRUE(client.session_id().empty());
    EXPECT_FALSE(client.capture(cr::make_report("error", "page", "x")));
    client.close();
    EXPECT_TRUE(stand_in.requests().empty());
}

TEST_F(CrashClient, CloseGivesUpOnAServiceThatNeverAnswers) {
    stand_in.answer(0);
    auto o = options();
    o.shutdown_timeout = std::chrono::milliseconds(100);
    cr::Client client(std::move(o));
    ASSERT_TRUE(client.capture(cr::make_report("error", "page", "x")));
    ASSERT_TRUE(stand_in.wait_for(1));
    client.close();  // returns after its shutdown time-out
    EXPECT_FALSE(client.enabled());
}

TEST_F(CrashClient, AnUnknownCaOrAnErrorStatusLosesOnlyThatReport) {
    stand_in.answer(500);
    {
        cr::Client client(options());
        ASSERT_TRUE(client.capture(cr::make_report("error", "page", "refused")));
    }
    ASSERT_TRUE(stand_in.wait_for(1));
    hub_test::TempDir other;
    hub_test::HttpsStandIn stranger(other.path());
    stand_in.answer(200);
    auto o = options();
    o.ca_file = stranger.ca_file.string();  // not the CA that signed the stand-in
    {
        cr::Client client(std::move(o));
        ASSERT_TRUE(client.capture(cr::make_report("error", "page", "untrusted")));
    }
    EXPECT_EQ(stand_in.requests().size(), 1u) << "a peer the client cannot trust gets no report";
}

// The gate reads the switch and the file for every report.
TEST(CrashGate, KeepsAReportOnlyWhileSwitchAndFileBothConsent) {
    hub_test::TempDir dir;
    hub_test::Env env;
    env.set("XDG_DATA_HOME", dir.path().string());
    const auto file = dir.path() / "co.korva.device-manager" / "settings.json";
    std::filesystem::create_directories(file.parent_path());
    cr::set_gate_identifier("co.korva.device-manager");
    const auto write = [&](const char* text) { std::ofstream(file) << text; };
    const auto kept = [] { return cr::before_send_gate(cr::make_report("error", "page", "x")).has_value(); };

    write(R"({"privacyConsentVersion":2,"crashReports":true})");
    device_manager::CRASH_REPORTING_ENABLED = false;
    EXPECT_FALSE(kept()) << "switch off";
    device_manager::CRASH_REPORTING_ENABLED = true;
    EXPECT_TRUE(kept());
    const auto r = cr::before_send_gate(cr::make_report("error", "page", "unchanged"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "unchanged");
    write(R"({"privacyConsentVersion":2,"crashReports":false})");
    EXPECT_FALSE(kept()) << "withdrawn in the file while the switch is still on";
    write(R"({"privacyConsentVersion":1,"crashReports":true,"telemetry":true})");
    EXPECT_TRUE(kept()) << "carried forward";
    device_manager::CRASH_REPORTING_ENABLED = false;
}

TEST(CrashDump, DecodesTheFaultRegistersStackAndReturnAddresses) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ucontext_t uc;
    ::getcontext(&uc);
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    info.si_addr = reinterpret_cast<void*>(0x10);
    ASSERT_TRUE(cr::write_dump(fds[1], SIGSEGV, &info, &uc));
    ::close(fds[1]);
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);

    const auto modules = cr::loaded_modules();
    ASSERT_FALSE(modules.empty());
    const auto d = cr::decode_dump(bytes, modules);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->message, "fatal signal SIGSEGV (11) at 0x10");
    EXPECT_EQ(d->dump["signal"], SIGSEGV);
    EXPECT_EQ(d->dump["code"], SEGV_MAPERR);
    EXPECT_EQ(d->dump["pid"], ::getpid());
    EXPECT_EQ(d->dump["format"], "korva-dump/1");
#if defined(__x86_64__)
    EXPECT_EQ(d->dump["arch"], "x86_64");
    EXPECT_TRUE(d->dump["registers"].contains("rip"));
#endif
    EXPECT_FALSE(d->dump["stack"]["words"].empty());
    EXPECT_EQ(d->dump["modules"], cr::modules_json(modules));
    // The pc is in this test program, and so are return addresses on its stack.
    ASSERT_FALSE(d->frames.empty());
    char self[4096];
    const auto n = ::readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(n, 0);
    EXPECT_EQ(d->frames.front().module, std::string(self, static_cast<std::size_t>(n)));
    EXPECT_FALSE(d->dump["return_addresses"].empty());
    EXPECT_EQ(d->frames.size(), d->dump["return_addresses"].size() + 1);

    EXPECT_FALSE(cr::decode_dump(bytes.substr(0, bytes.size() - 1), modules)) << "cut short";
    EXPECT_FALSE(cr::decode_dump(bytes + "x", modules)) << "trailing bytes";
    auto wrong = bytes;
    wrong[0] = 'X';
    EXPECT_FALSE(cr::decode_dump(wrong, modules)) << "not our magic";
    EXPECT_FALSE(cr::decode_dump("", modules));
}

TEST(CrashReporterName, IsTempSocketAndAVersion4Uuid) {
    for (int i = 0; i < 20; ++i) {
        const auto name = cr::reporter_socket_name();
        ASSERT_EQ(name.size(), 12u + 32u) << name;
        EXPECT_TRUE(name.starts_with("temp-socket-"));
        const auto hex = name.substr(12);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_EQ(hex[12], '4');
        EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << name;
    }
}

// Start-up in a home of the test's own.
class CrashStart : public testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", dir.path().string());
        env.set("XDG_DATA_HOME", (dir.path() / "data").string());
        std::filesystem::create_directories(dir.path() / "data" / "co.korva.device-manager");
    }
    void TearDown() override { device_manager::CRASH_REPORTING_ENABLED = false; }
    void consent(bool yes) {
        std::ofstream(dir.path() / "data" / "co.korva.device-manager" / "settings.json")
            << (yes ? R"({"privacyConsentVersion":2,"crashReports":true})" : R"({"privacyConsentVersion":2})");
    }
    std::unique_ptr<cr::CrashGuard> start(std::vector<std::string> args, std::string destination) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        cr::StartOptions o("co.korva.device-manager");
        o.destination = std::move(destination);
        return cr::start(argv, std::move(o));
    }
    // Never reached: no test here sends.
    const std::string destination = std::string("https://") + key + "@127.0.0.1:9/42";
    hub_test::TempDir dir;
    hub_test::Env env;
};

TEST_F(CrashStart, WithoutConsentTheSwitchStaysOffAndNoCopyStarts) {
    consent(false);
    device_manager::CRASH_REPORTING_ENABLED = true;
    const auto guard = start({"hub"}, destination);
    EXPECT_FALSE(device_manager::CRASH_REPORTING_ENABLED);
    EXPECT_FALSE(guard->client().enabled());
    EXPECT_EQ(guard->handler(), nullptr);
    EXPECT_EQ(cr::current_client(), &guard->client());
}

TEST_F(CrashStart, WithConsentButNoDestinationNoCopyStarts) {
    consent(true);
    const auto guard = start({"hub"}, "");
    EXPECT_TRUE(device_manager::CRASH_REPORTING_ENABLED);
    EXPECT_FALSE(guard->client().enabled());
    EXPECT_EQ(guard->handler(), nullptr);
}

TEST_F(CrashStart, ACopyWithoutAClientToServeEndsAtOnceWithZero) {
    consent(false);
    const std::string arg = "--crash-reporter-server=temp-socket-0123456789abcdef0123456789abcdef";
    EXPECT_EXIT(start({"hub", arg}, destination), testing::ExitedWithCode(0), "");
    consent(true);
    EXPECT_EXIT(start({"hub", arg}, ""), testing::ExitedWithCode(0), "");
}

TEST_F(CrashStart, AMalformedDestinationStopsStartUpWith101) {
    consent(false);
    EXPECT_EXIT(start({"hub"}, "https://nokey/1"), testing::ExitedWithCode(101),
                "invalid crash-report destination `https://nokey/1`: no key");
}

}  // namespace
