#include "service/service_manager.hpp"

#include <gtest/gtest.h>

#include "crash/breadcrumbs.hpp"
#include "support/log_file.hpp"
#include "support/service_rig.hpp"
#include "support/stub_server.hpp"
#include "support/tls_stub.hpp"

namespace {

using hub_test::ServiceRig;
using hub_test::StubServer;
namespace sm = device_manager::service::service_manager;
namespace crash = device_manager::crash;
using Json = device_manager::ordered_json;
using std::chrono::milliseconds;

TEST(ServiceChannels, ChannelNames) {
    const std::pair<std::string, bool> cases[] = {
        {"beta", true},   {"rc-2", true},  {"Beta", false}, {"-beta", false}, {"be_ta", false},
        {"", false},      {std::string(32, 'a'), true},     {std::string(33, 'a'), false}, {"9x", true}};
    for (const auto& [name, valid] : cases) EXPECT_EQ(sm::is_valid_channel_name(name), valid) << name;
}

TEST(ServiceChannels, PreviewBundleKeepsTheFirstValidEntryOfEachName) {
    const auto entries = sm::parse_preview_bundle(
        std::string_view("beta=3.6.0-beta.1,beta=3.7.0,rc=,rc2=3.6 x,Caps=1.0,nothing"));
    EXPECT_EQ(entries, (std::vector<sm::PreviewEntry>{{"beta", "3.6.0-beta.1"}}));
    EXPECT_TRUE(sm::parse_preview_bundle(std::nullopt).empty());
    EXPECT_EQ(sm::parse_preview_bundle(std::string_view(" beta=1")).size(), 0u) << "no trimming";
}

TEST(ServiceChannels, Resolution) {
    const std::vector<sm::PreviewEntry> beta{{"beta", "3.6.0"}};
    const std::tuple<std::string, std::vector<sm::PreviewEntry>, std::string> cases[] = {
        {"beta", {}, "stable"},   {"develop", {}, "stable"}, {"other", {}, "stable"},
        {"beta", beta, "beta"},   {"develop", beta, "beta"}, {"stable", beta, "stable"}};
    for (const auto& [name, entries, want] : cases) EXPECT_EQ(sm::resolve_channel(name, entries), want) << name;
}

TEST(ServicePorts, FromTheConfigurationText) {
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    const std::pair<std::optional<std::string>, sm::Ports> cases[] = {
        {std::nullopt, {10000, 10001, 10020}},
        {"not json", {10000, 10001, 10020}},
        {std::string("{\"networking/http/port\":12000}\0", 30), {12000, 10001, 10020}},
        {std::string("{\"networking/http/port\":12\0" "000}", 30), {10000, 10001, 10020}},
        {deep, {10000, 10001, 10020}},
        {R"({"networking/http/port":12000})", {12000, 10001, 10020}},
        {R"({"networking":{"legacy":{"port":12001},"events/port":12020}})", {12001, 10001, 12020}},
        {R"({"networking/http/port":70000})", {10000, 10001, 10020}},
        {R"({"networking/http/port":"12000"})", {10000, 10001, 10020}},
        {R"({"networking/http/port":-1})", {10000, 10001, 10020}},
        {R"({"networking/http/port":12000.5})", {10000, 10001, 10020}},
        {R"({"networking/http/port":0,"networking/simulation/port":65535})", {0, 65535, 10020}},
        {R"({"networking/http/port":12000,"networking":{"http":{"port":13000}}})", {12000, 10001, 10020}},
        // The service's own keys, flat or nested, after the three places.
        {R"({"communication/http/port":21000,"communication/websocket/port":21001,"communication/events/port":21020})",
         {21000, 21001, 21020}},
        {R"({"communication":{"http":{"port":22000},"events":{"port":22020}}})", {22000, 10001, 22020}},
        {R"({"communication/http/port":21000,"networking/legacy/port":12001})", {12001, 10001, 10020}},
        {R"({"communication/http/port":70000})", {10000, 10001, 10020}},
        {"[1,2]", {10000, 10001, 10020}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(sm::find_service_ports(text), want) << text.value_or("none").substr(0, 80);
    EXPECT_EQ(sm::ports_text({10000, 10001, 10020}), "[10000, 10001, 10020]");
}

TEST(ServiceBreadcrumbs, KeptWithTheServiceCategoryAndLoggedAtDebug) {
    hub_test::LogFile log;
    crash::clear_breadcrumbs();
    sm::service_breadcrumb("odd step", crash::BreadcrumbLevel::warning);
    const auto crumbs = crash::breadcrumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].category, "service");
    EXPECT_EQ(crumbs[0].level, crash::BreadcrumbLevel::warning);
    EXPECT_TRUE(log.has("debug [device_manager::service::service_manager] odd step"));
    for (int i = 0; i < 150; ++i) sm::service_breadcrumb("n" + std::to_string(i), crash::BreadcrumbLevel::debug);
    const auto kept = crash::breadcrumbs();
    ASSERT_EQ(kept.size(), crash::breadcrumb_capacity);
    EXPECT_EQ(kept.front().message, "n50");
}

TEST(ServiceManagerRecord, StatusOfANewManager) {
    ServiceRig rig;
    EXPECT_EQ(rig.manager().status_payload().dump(),
              R"({"online":false,"version":"Unknown version","embedded":false,"ports":[10000,10001,10020]})");
}

TEST(ServiceLibrary, StableFromTheResourceDirectoryWhenTheSystemHasNone) {
    hub_test::LogFile log;
    ServiceRig rig;
    rig.load();
    EXPECT_TRUE(log.has("Loading stable SDK from " + (rig.app.root() / "res" / "libkorva-service-shared.so").string()));
    ASSERT_TRUE(rig.manager().sdk_lib);
    EXPECT_EQ(rig.manager().get_sdk_channel_info().dump(),
              R"({"active_channel":"stable","stable_version":"3.5.9","channels":[]})");
}

TEST(ServiceLibrary, AnUnavailablePreviewFallsBackToStable) {
    hub_test::LogFile log;
    ServiceRig rig;
    rig.manager().options.preview_bundle = "beta=3.6.0-beta.1,rc=3.6.0-rc.1";
    std::filesystem::create_directories(rig.app.root() / "res" / "preview" / "rc");
    std::filesystem::create_symlink(KORVA_FAKE_SERVICE, rig.app.root() / "res" / "preview" / "rc" / "libkorva-service-shared.so");
    rig.manager().sdk_channel = "beta";
    rig.load();
    EXPECT_TRUE(log.has("Preview SDK 'beta' unavailable - falling back to stable channel"));
    EXPECT_EQ(rig.manager().sdk_channel, "stable");
    const auto info = rig.manager().get_sdk_channel_info();
    EXPECT_EQ(info["channels"].dump(), R"([{"name":"rc","version":"3.6.0-rc.1","source":"bundled"}])");

    rig.manager().sdk_channel = "rc";
    rig.load();
    EXPECT_TRUE(log.has("Loading rc SDK from " + (rig.app.root() / "res/preview/rc/libkorva-service-shared.so").string()));
    EXPECT_EQ(rig.manager().get_sdk_channel_info()["stable_version"], "3.5.9") << "a preview library's version is not the stable one";
}

TEST(ServiceLibrary, ALoadFailureNamesThePath) {
    ServiceRig rig(false);
    auto r = rig.manager().load_sdk_lib();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to load SDK library (" +
                                      (rig.app.root() / "res" / "libkorva-service-shared.so").string() + "): "))
        << r.error();
    EXPECT_FALSE(rig.manager().sdk_lib);
}

TEST(ServiceFiles, ExternalVersionFile) {
    ServiceRig rig;
    EXPECT_EQ(rig.manager().get_external_service_version().error(), "Failed to read external service version file");
    const std::string version =
        R"({"project_name":"korva","project_version":"3.5.9","git_tag":"","git_hash":"","git_describe":"","build_time":""})";
    rig.write_external("VERSION", version);
    EXPECT_EQ(*rig.manager().get_external_service_version(), "3.5.9");
    for (const std::string& bad : {std::string(), std::string("garbage"), std::string(10 << 20, '{')}) {
        rig.write_external("VERSION", bad);
        const auto r = rig.manager().get_external_service_version();
        EXPECT_FALSE(r);
        EXPECT_FALSE(r.error().empty());
    }
}

TEST(ServiceFiles, ConfigurationPathFollowsTheChoice) {
    ServiceRig rig;
    EXPECT_EQ(*rig.manager().config_file_path(), rig.app.root() / "etc" / "korva-torvik-service-config.json");
    rig.manager().embedded = true;
    EXPECT_EQ(*rig.manager().config_file_path(), rig.app.data() / "korva-torvik-service-config.json");
    EXPECT_EQ(*rig.manager().get_service_settings(), std::nullopt);
    rig.write_embedded_config("{}");
    EXPECT_EQ(*rig.manager().get_service_settings(), std::optional<std::string>("{}"));
}

// ---- start and stop ----------------------------------------------------------

class EmbeddedStart : public ::testing::Test {
protected:
    void SetUp() override {
        rig.load();
        rig.manager().embedded = true;
        rig.write_embedded_config(R"({"communication/http/port":1})");
    }
    sm::Done manage(const std::string& action) {
        return rig.locked([action](sm::ServiceManager& m) { return m.manage_service(action); });
    }
    std::size_t status_events() { return rig.app.events("service-status-update").size(); }
    ServiceRig rig;
};

TEST_F(EmbeddedStart, TwoRefusalsThenOnline) {
    rig.fake.reset(2);
    ASSERT_TRUE(manage("start"));
    EXPECT_TRUE(rig.manager().state.online);
    EXPECT_EQ(rig.fake.counts(), (std::array<int, 4>{3, 3, 2, 2}));
    EXPECT_EQ(rig.waits(), (std::vector<milliseconds>{milliseconds(500), milliseconds(500)}));
    EXPECT_EQ(rig.fake.last_config(), R"({"communication/http/port":1})");
    ASSERT_EQ(status_events(), 1u);
    EXPECT_EQ(rig.app.events("service-status-update")[0].payload["online"], true);
    EXPECT_TRUE(rig.manager().event_stream);
}

TEST_F(EmbeddedStart, FiveRefusalsAreAFailureAfterTheStatusEvent) {
    rig.fake.reset(5);
    const auto r = manage("start");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Embedded service did not start after 5 attempts");
    EXPECT_EQ(rig.waits().size(), 5u);
    ASSERT_EQ(status_events(), 1u);
    EXPECT_EQ(rig.app.events("service-status-update")[0].payload["online"], false);
    EXPECT_FALSE(rig.manager().swap_lock->locked());
}

TEST_F(EmbeddedStart, StopOfAnOnlineServiceStopsOnceAndDestroys) {
    ASSERT_TRUE(manage("start"));
    ASSERT_TRUE(manage("stop"));
    EXPECT_EQ(rig.fake.counts(), (std::array<int, 4>{1, 1, 1, 1}));
    EXPECT_FALSE(rig.manager().service);
    EXPECT_FALSE(rig.manager().event_stream);
    const auto last = rig.app.events("service-status-update").back().payload;
    EXPECT_EQ(last["online"], false);
    EXPECT_EQ(last["embedded"], true);
}

TEST_F(EmbeddedStart, RestartIsAStopAndAnOfflineInstanceIsDestroyedWithoutAStop) {
    auto handle = sm::KorvaServiceHandle::create(rig.manager().sdk_lib);
    rig.manager().service = std::move(*handle);
    ASSERT_TRUE(manage("restart"));
    EXPECT_EQ(rig.fake.counts(), (std::array<int, 4>{1, 0, 0, 1}));
}

TEST_F(EmbeddedStart, WithoutALibrary) {
    hub_test::LogFile log;
    rig.manager().sdk_lib.reset();
    EXPECT_EQ(manage("start").error(), "SDK library not loaded");
    EXPECT_EQ(log.count("Attempting to start embedded service (attempt"), 1u);
    EXPECT_FALSE(rig.manager().swap_lock->locked());
}

TEST_F(EmbeddedStart, AHeldSwapLockRefusesAtOnce) {
    auto held = rig.manager().swap_lock->try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(manage("start").error(), "Service busy with another operation");
    EXPECT_EQ(rig.fake.counts()[0], 0);
}

TEST(EventStream, OneTaskAndARestartAfterItEnded) {
    hub_test::LogFile log;
    ServiceRig rig;
    auto runs = std::make_shared<std::atomic<int>>(0);
    rig.manager().options.event_stream_body = [runs](device_manager::framework::AppHandle&,
                                                     std::shared_ptr<device_manager::framework::OneShot> stop,
                                                     std::uint16_t) -> sm::Task<sm::Done> {
        if (++*runs == 1) co_return sm::Done::failure("refused");
        co_await stop->wait();
        co_return std::monostate{};
    };
    auto& m = rig.manager();
    m.start_event_stream();
    ASSERT_TRUE(hub_test::eventually([&] { return m.event_stream_dead->load(); }));
    m.start_event_stream();
    EXPECT_TRUE(log.has("[EWS] event stream task exited — clearing dead handle for restart"));
    EXPECT_TRUE(hub_test::eventually([&] { return runs->load() == 2; }));
    m.start_event_stream();  // running: nothing
    EXPECT_EQ(log.count("Started event stream"), 2u);
    m.stop_event_stream();
    EXPECT_TRUE(hub_test::eventually([&] { return m.event_stream_dead->load(); }));
    EXPECT_FALSE(m.event_stream);
}

// ---- the external unit ------------------------------------------------------------

class External : public ::testing::Test {
protected:
    void SetUp() override {
        stand_in = std::string(KORVA_HUB_TEST_TOOLS) + "/systemctl";
        env.set("FAKE_SYSTEMCTL_LOG", (rig.app.root() / "systemctl.log").string());
        env.unset("FAKE_SYSTEMCTL_FAIL");
        env.unset("FAKE_SYSTEMCTL_DIR");
    }
    sm::Done manage(const std::string& action) {
        return rig.locked([action](sm::ServiceManager& m) { return m.manage_service(action); });
    }
    std::string calls() {
        std::ifstream in(rig.app.root() / "systemctl.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    ServiceRig rig;
    hub_test::Env env;
    std::string stand_in;
};

TEST_F(External, WithoutSystemctl) {
    crash::clear_breadcrumbs();
    EXPECT_FALSE(rig.run(rig.manager().manage_external_service("start")));
    const auto crumbs = crash::breadcrumbs();
    ASSERT_FALSE(crumbs.empty());
    EXPECT_TRUE(crumbs.back().message.starts_with("Service control command unavailable: ")) << crumbs.back().message;
    EXPECT_EQ(crumbs.back().level, crash::BreadcrumbLevel::warning);
}

TEST_F(External, AFailingSystemctl) {
    rig.manager().options.systemctl = stand_in;
    env.set("FAKE_SYSTEMCTL_FAIL", "Unit korva-torvik-service.service not found.");
    crash::clear_breadcrumbs();
    EXPECT_EQ(manage("start").error(), "Failed to toggle external service");
    EXPECT_EQ(calls(), "start korva-torvik-service\n");
    EXPECT_EQ(crash::breadcrumbs().back().message, "External service start failed");
    EXPECT_TRUE(rig.app.events("service-status-update").empty());
}

TEST_F(External, AHungSystemctlIsKilled) {
    const auto hang = rig.app.root() / "hang";
    std::ofstream(hang) << "#!/bin/sh\nexec sleep 600\n";
    std::filesystem::permissions(hang, std::filesystem::perms::owner_all);
    rig.manager().options.systemctl = hang.string();
    rig.manager().options.systemctl_timeout = milliseconds(100);
    EXPECT_FALSE(rig.run(rig.manager().manage_external_service("stop")));
}

TEST_F(External, StopOfAnOfflineExternalServiceOnlyStopsTheEventsClient) {
    rig.manager().options.systemctl = stand_in;
    ASSERT_TRUE(manage("stop"));
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(rig.app.events("service-status-update").empty());
}

TEST_F(External, StartPollsUntilTheVersionAnswers) {
    hub_test::LogFile log;
    std::atomic<int> seen{0};
    StubServer service([&](const std::string& head, const std::string&) {
        if (++seen <= 2) return StubServer::Answer{};  // closed without a reply
        EXPECT_EQ(head, "GET /3.1/version?preview=true HTTP/1.1");
        return StubServer::json(200, R"({"project_name":"korva","project_version":"3.5.9","git_tag":"","git_hash":"",)"
                                     R"("git_describe":"","build_time":""})");
    });
    rig.manager().options.systemctl = stand_in;
    rig.write_external("korva-torvik-service-config.json",
                       "{\"communication/http/port\":" + std::to_string(service.port()) + "}");
    ASSERT_TRUE(manage("start"));
    EXPECT_EQ(rig.manager().config.http_port, service.port());
    EXPECT_EQ(log.count("External service not reachable yet (attempt "), 2u);
    EXPECT_TRUE(log.has("External service not reachable yet (attempt 2/12): "));
    EXPECT_TRUE(rig.manager().state.online);
    EXPECT_EQ(rig.manager().version, "3.5.9");
    EXPECT_EQ(rig.waits().size(), 2u);
    ASSERT_EQ(rig.app.events("service-status-update").size(), 1u);
    ASSERT_TRUE(manage("stop"));
    EXPECT_EQ(calls(), "start korva-torvik-service\nstop korva-torvik-service\n");
    EXPECT_FALSE(rig.manager().state.online);
}

TEST_F(External, TwelveSilentPolls) {
    StubServer service([](const std::string&, const std::string&) { return StubServer::Answer{}; });
    rig.manager().options.systemctl = stand_in;
    rig.write_external("korva-torvik-service-config.json",
                       "{\"networking/http/port\":" + std::to_string(service.port()) + "}");
    EXPECT_EQ(manage("start").error(), "External service started but did not become reachable");
    EXPECT_EQ(rig.waits().size(), 12u);
    EXPECT_EQ(service.heads().size(), 12u);
    EXPECT_TRUE(rig.app.events("service-status-update").empty());
    EXPECT_FALSE(rig.manager().swap_lock->locked());
}

}  // namespace

namespace {

// ---- the product catalogue -----------------------------------------------------------

class ReleaseCatalogue : public ::testing::Test {
protected:
    void check(const std::string& body, const std::string& current) {
        hub_test::TlsStub catalogue(rig.app.root(), body);
        if (!catalogue.ok) GTEST_SKIP() << "openssl cannot make a test certificate";
        auto& o = rig.manager().options;
        o.catalogue_host = "localhost";
        o.catalogue_port = catalogue.port;
        o.catalogue_record_id = "42";
        o.catalogue_ca = catalogue.cert.string();
        rig.run(rig.manager().check_external_update(current));
        target = catalogue.target();
    }
    std::vector<hub_test::FakeApp::Emitted> updates() { return rig.app.events("external-service-update-available"); }
    ServiceRig rig;
    std::string target;
};

const std::string listing =
    R"({"data":{"id":1,"releases":[{"id":7,"version":"3.6.0-beta.1"},{"id":6,"version":"3.5.10"},{"id":5,"version":"3.5.9"}]}})";

TEST_F(ReleaseCatalogue, ANewerStableReleaseIsAnnounced) {
    check(listing, "3.5.9");
    if (IsSkipped()) return;
    EXPECT_EQ(target,
              "/products/42?populate[releases][sort]=version:desc&populate[releases][filters][publishedAt][$notNull]=true");
    ASSERT_EQ(updates().size(), 1u);
    EXPECT_EQ(updates()[0].payload.dump(), R"({"current":"3.5.9","latest":"3.5.10"})");
}

TEST_F(ReleaseCatalogue, EqualVersionsBadBodiesAndNoCatalogueSendNothing) {
    check(listing, "3.5.10");
    if (IsSkipped()) return;
    check("<html>", "3.5.9");
    check(R"({"data":{"releases":[{"id":1,"version":"3.7.0-develop"}]}})", "3.5.9");
    rig.manager().options.catalogue_port = hub_test::closed_port();
    rig.run(rig.manager().check_external_update("3.5.9"));
    rig.manager().options.catalogue_host.clear();
    rig.run(rig.manager().check_external_update("3.5.9"));
    EXPECT_TRUE(updates().empty());
}

TEST_F(ReleaseCatalogue, AnUntrustedCertificateIsRefused) {
    hub_test::TlsStub catalogue(rig.app.root(), listing);
    if (!catalogue.ok) GTEST_SKIP() << "openssl cannot make a test certificate";
    auto& o = rig.manager().options;
    o.catalogue_host = "localhost";
    o.catalogue_port = catalogue.port;
    o.catalogue_record_id = "42";
    rig.run(rig.manager().check_external_update("3.5.9"));  // the system's roots do not know it
    EXPECT_TRUE(updates().empty());
}

}  // namespace
