// The telemetry facade: consent, start, validation, the switch and the exit
// flush, on a private data directory and moved clocks.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/https_stand_in.hpp"
#include "support/log_file.hpp"
#include "telemetry/mod.hpp"
#include "telemetry/telemetry_fixture.hpp"

namespace {

namespace tm = device_manager::telemetry;
namespace sj = device_manager::service_json;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class TelemetryFacade : public ::testing::Test {
protected:
    TelemetryFacade() { tm::reset_for_test(); }
    ~TelemetryFacade() override { tm::reset_for_test(); }

    std::filesystem::path data() { return *app.app_data_dir(); }
    std::filesystem::path db() { return data() / "telemetry.sqlite3"; }
    void settings(const std::string& text) { std::ofstream(data() / "settings.json") << text; }
    Json settings_file() {
        std::ifstream in(data() / "settings.json");
        return Json::parse(in);
    }
    tm::Options options(const std::string& host = {}) {
        tm::Options o;
        o.endpoint = {host, std::string(48, 'k'), standin_ca};
        o.clocks = clock.clocks();
        o.device_list = [this]() -> device_manager::framework::Task<device_manager::Expected<sj::UnifiedDeviceList>> {
            co_return list;
        };
        return o;
    }
    void init_with_consent(const std::string& host = {}) {
        settings(R"({"telemetry":true})");
        tm::init(app, options(host));
        ASSERT_TRUE(tm::collector_instance());
    }
    std::vector<Json> rows(const std::string& event = {}) {
        if (auto c = tm::collector_instance()) c->writer().drain(std::chrono::steady_clock::now() + 30s);
        hub_test::TelemetryRows r(db());
        return event.empty() ? r.all() : r.named(event);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& r : rows()) out.push_back(r["event"]);
        return out;
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    hub_test::ManualClocks clock;
    std::string standin_ca;
    device_manager::Expected<sj::UnifiedDeviceList> list = sj::UnifiedDeviceList{};
};

TEST_F(TelemetryFacade, OnlyTheBooleanTrueStartsTelemetry) {
    for (const char* text : {"{}", R"({"telemetry":false})", R"({"telemetry":"true"})", R"({"telemetry":1})"}) {
        tm::reset_for_test();
        settings(text);
        tm::init(app, options());
        EXPECT_FALSE(std::filesystem::exists(db())) << text;
        EXPECT_FALSE(tm::collector_instance()) << text;
        EXPECT_TRUE(tm::record("", Json::array())) << text;  // off: nothing is even validated
        app.stores().get("settings.json")->reload();
    }
    EXPECT_EQ(log.count("[telemetry] not started: no user consent"), 4u);
    tm::reset_for_test();
    settings(R"({"telemetry":true})");
    app.stores().get("settings.json")->reload();
    tm::init(app, options());
    EXPECT_TRUE(std::filesystem::exists(db()));
    EXPECT_TRUE(log.has("[telemetry] started with user consent"));
    const auto started = rows("app_session_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["properties"]["app_session_id"], tm::app_session()->id);
}

TEST_F(TelemetryFacade, AStoreThatCannotBeOpenedMeansOff) {
    settings("[1,2]");
    tm::init(app, options());
    EXPECT_TRUE(log.has("[telemetry] cannot open settings store: "));
    EXPECT_TRUE(log.has("; telemetry off"));
    EXPECT_TRUE(log.has("[telemetry] not started: no user consent"));
    EXPECT_FALSE(std::filesystem::exists(db()));
}

TEST_F(TelemetryFacade, RecordChecksTheNameAndTheProperties) {
    init_with_consent();
    const std::tuple<std::string, Json, std::string> cases[] = {
        {"   ", Json::object(), "telemetry event name cannot be empty"},
        {"", Json::object(), "telemetry event name cannot be empty"},
        {"x", nullptr, "telemetry event properties must be an object"},
        {"x", Json::array(), "telemetry event properties must be an object"},
    };
    for (const auto& [name, props, why] : cases) {
        const auto r = tm::record(name, props);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), why);
    }
    EXPECT_TRUE(tm::record(" spaced ", {{"k", 1}}));
    const auto r = rows(" spaced ");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["properties"]["k"], 1);
    EXPECT_EQ(rows().size(), 2u);  // with "app_session_started"
}

TEST_F(TelemetryFacade, TheInstallIdIsKeptOrMadeOnce) {
    settings(R"({"telemetry":true,"telemetryInstallId":""})");
    tm::init(app, options());
    const auto made = settings_file()["telemetryInstallId"].get<std::string>();
    EXPECT_EQ(made.size(), 36u);
    EXPECT_EQ(rows().at(0)["distinct_id"], made);
    tm::reset_for_test();
    std::filesystem::remove(db());
    tm::init(app, options());
    EXPECT_EQ(rows().at(0)["distinct_id"], made);
}

TEST_F(TelemetryFacade, SwitchingOffEmptiesTheQueueAndOnAgainStartsTheSameSession) {
    init_with_consent();
    const auto uploader = tm::uploader_instance();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tm::record("e", Json::object()));
    tm::set_enabled(app, false);
    EXPECT_TRUE(tm::record("ignored", Json::object()));
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(settings_file()["telemetry"], false);
    tm::set_enabled(app, true);
    EXPECT_EQ(settings_file()["telemetry"], true);
    EXPECT_EQ(tm::uploader_instance(), uploader);
    const auto again = rows("app_session_started");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["properties"]["app_session_id"], tm::app_session()->id);
    tm::record_app_session_started();
    EXPECT_EQ(rows("app_session_started").size(), 1u);
}

TEST_F(TelemetryFacade, TheFirstSwitchOnOfARunStartsThen) {
    settings("{}");
    tm::init(app, options());
    EXPECT_FALSE(std::filesystem::exists(db()));
    tm::set_enabled(app, true);
    EXPECT_TRUE(std::filesystem::exists(db()));
    EXPECT_EQ(settings_file()["telemetryInstallId"].get<std::string>().size(), 36u);
    EXPECT_EQ(rows("app_session_started").size(), 1u);
}

TEST_F(TelemetryFacade, ADatabaseFileThatIsNotOneLeavesTelemetryInactiveAndTheFileAlone) {
    const std::string text(4096, 'x');
    std::ofstream(db()) << text;
    settings(R"({"telemetry":true})");
    tm::init(app, options());
    EXPECT_TRUE(log.has("[telemetry] cannot open queue at \"" + db().string() +
                        "\": file is not a database; disabling telemetry"))
        << log.text();
    EXPECT_FALSE(tm::collector_instance());
    EXPECT_FALSE(tm::record("", Json::object()));  // still validated
    EXPECT_TRUE(tm::record("x", Json::object()));
    tm::set_enabled(app, true);
    EXPECT_FALSE(tm::collector_instance());
    tm::flush_blocking(3s);
    std::ifstream in(db());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

// The test's application, but without a data directory.
class NoDataDir final : public device_manager::framework::AppHandle {
public:
    explicit NoDataDir(hub_test::FakeApp& app) : _app(app) {}
    void emit(const std::string& e, const Json& p) override { _app.emit(e, p); }
    void emit_to(const std::string& l, const std::string& e, const Json& p) override { _app.emit_to(l, e, p); }
    device_manager::framework::Stores& stores() noexcept override { return _app.stores(); }
    device_manager::framework::Runtime& runtime() noexcept override { return _app.runtime(); }
    device_manager::framework::ManagedState& state() noexcept override { return _app.state(); }
    device_manager::Expected<std::filesystem::path> app_data_dir() const override {
        return device_manager::Expected<std::filesystem::path>::failure("no home directory");
    }
    device_manager::Expected<std::filesystem::path> resource_dir() const override { return _app.resource_dir(); }

private:
    hub_test::FakeApp& _app;
};

TEST_F(TelemetryFacade, WithoutADataDirectoryTelemetryStaysInactiveUntilRestart) {
    settings(R"({"telemetry":true})");
    NoDataDir bare(app);
    tm::init(bare, options());
    EXPECT_TRUE(log.has("[telemetry] cannot resolve app_data_dir: no home directory; disabling telemetry"));
    EXPECT_FALSE(tm::collector_instance());
    tm::set_enabled(app, true);  // the one start of the run is spent
    EXPECT_FALSE(tm::collector_instance());
    EXPECT_FALSE(std::filesystem::exists(db()));
}

TEST_F(TelemetryFacade, OnlyInitToRunningOpensAndRunningToClosingCloses) {
    init_with_consent();
    tm::note_ws_session_started({"ws-2", "studio", "Desk"});
    const std::pair<const char*, const char*> ignored[] = {
        {"init", "closing"}, {"closing", "stopped"}, {"running", "stopped"}, {"Init", "Running"}, {"running", "running"}};
    for (const auto& [from, to] : ignored) tm::on_service_session_log_transition(1, from, to);
    tm::on_service_session_log_transition(2, "init", "running");
    clock.advance(65'700ms);
    for (const auto& [from, to] : ignored) tm::on_service_session_log_transition(2, from, to);
    tm::on_service_session_log_transition(2, "running", "closing");
    const auto r = rows("service_session_ended");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["properties"]["service_session_number"], 2);
    EXPECT_EQ(r[0]["properties"]["duration_seconds"], 65);
    EXPECT_EQ(r[0]["properties"]["ws_session_id"], "ws-2");
    EXPECT_EQ(r[0]["properties"]["service_session_name"], "Desk");
    EXPECT_EQ(rows().size(), 2u);
    tm::set_enabled(app, false);
    tm::on_service_session_log_transition(3, "init", "running");
    tm::set_enabled(app, true);
    tm::on_service_session_log_transition(3, "running", "closing");
    EXPECT_TRUE(rows("service_session_ended").empty());
}

TEST_F(TelemetryFacade, ConnectsAreDescribedFromTheDeviceList) {
    sj::UnifiedDeviceList l;
    sj::WirelessVaveRode grip{"grip-1", {}, {}};
    grip.config.major_version = 2;
    grip.config.minor_version = 5;
    l.wireless_grips = {grip};
    list = l;
    init_with_consent();
    tm::record_device_connected({sj::DeviceFamily::VaveRode, "grip-1"}, false);
    ASSERT_TRUE(hub_test::eventually([&] { return !tm::collector_instance()->current_device_snapshots().empty(); }));
    const auto r = rows("device_connected");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["properties"]["firmware_version"], "2.5.x");
    EXPECT_EQ(r[0]["properties"]["firmware_status"], "up_to_date");
    tm::record_device_disconnected({sj::DeviceFamily::VaveRode, "grip-1"});
    EXPECT_EQ(rows("device_disconnected").size(), 1u);
}

TEST_F(TelemetryFacade, TheExitFlushRecordsTheEndBeforeTheInterruptedAndUploadsIt) {
    hub_test::TempDir certs;
    hub_test::HttpsStandIn standin(certs.path());
    standin_ca = standin.ca_file.string();
    init_with_consent(standin.host());
    tm::on_service_session_log_transition(4, "init", "running");
    tm::record_device_connected({sj::DeviceFamily::Torvik, "arm-1"}, std::nullopt);
    tm::record_device_connected({sj::DeviceFamily::Torvik, "arm-2"}, std::nullopt);
    ASSERT_TRUE(hub_test::eventually([&] { return tm::collector_instance()->current_device_snapshots().size() == 2; }));
    clock.advance(12'500ms);
    tm::flush_blocking(30s);
    EXPECT_TRUE(rows().empty());
    // The loop may send some rows a second time beside the flush: first arrivals count.
    std::vector<Json> events;
    for (const auto& req : standin.requests()) {
        const auto body = Json::parse(req.body);
        for (const auto& e : body["batch"]) events.push_back(e);
    }
    const auto first = [&](const std::string& name, std::size_t from = 0) {
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i]["event"] == name) return i;
        return events.size();
    };
    const auto ended = first("app_session_ended");
    ASSERT_LT(ended, events.size());
    EXPECT_EQ(events[ended]["properties"]["duration_seconds"], 12);
    EXPECT_EQ(events[ended]["properties"]["app_session_id"], tm::app_session()->id);
    const auto session = first("service_session_ended");
    const auto device = first("device_disconnected");
    ASSERT_LT(session, events.size());
    ASSERT_LT(first("device_disconnected", device + 1), events.size());
    EXPECT_LT(ended, session);
    EXPECT_LT(session, device);
    EXPECT_EQ(events[session]["properties"]["interrupted"], true);
    EXPECT_EQ(events[device]["properties"]["interrupted"], true);
}

TEST_F(TelemetryFacade, WithTelemetryOffTheExitRecordsAndSendsNothing) {
    hub_test::TempDir certs;
    hub_test::HttpsStandIn standin(certs.path());
    standin_ca = standin.ca_file.string();
    init_with_consent(standin.host());
    ASSERT_TRUE(hub_test::eventually([&] { return standin.count() == 1; }));  // "app_session_started" leaves at once
    tm::set_enabled(app, false);
    tm::on_service_session_log_transition(4, "init", "running");
    tm::flush_blocking(30s);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(standin.count(), 1u);
}

TEST_F(TelemetryFacade, WithoutAnEndpointNothingIsUploadedAndRowsStay) {
    init_with_consent();
    EXPECT_TRUE(hub_test::eventually(
        [&] { return log.has("[telemetry] failed to build http client: no endpoint configured"); }));
    tm::flush_blocking(3s);
    EXPECT_EQ(names(), (std::vector<std::string>{"app_session_started", "app_session_ended"}));
}

TEST_F(TelemetryFacade, TheTwoCommandsRecordAndSwitch) {
    init_with_consent();
    device_manager::framework::Commands commands(app.runtime());
    tm::register_telemetry_commands(commands, app);
    const auto call = [&](const std::string& name, Json args) {
        std::promise<device_manager::framework::Answer> answer;
        auto f = answer.get_future();
        commands.dispatch({name, std::move(args), "main", "main"},
                          device_manager::framework::Reply([&](device_manager::framework::Answer a) { answer.set_value(a); }));
        return f.get();
    };
    EXPECT_EQ(call("telemetry_record", {{"event", "clicked"}, {"props", {{"x", 1}}}}).value(), nullptr);
    EXPECT_EQ(call("telemetry_record", {{"event", " "}, {"props", Json::object()}}).error(),
              "telemetry event name cannot be empty");
    EXPECT_EQ(rows("clicked").size(), 1u);
    EXPECT_EQ(call("set_telemetry_enabled", {{"enabled", false}}).value(), nullptr);
    EXPECT_TRUE(rows().empty());
}

}  // namespace
