#include "service/service_embedded.hpp"

#include <dirent.h>
#include <dlfcn.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_file.hpp"

namespace se = device_manager::service::service_embedded;
using device_manager::framework::LogLevel;

namespace {

// The fake library's own controls, bound beside the six names.
struct Fake {
    void* handle = ::dlopen(KORVA_FAKE_SERVICE, RTLD_LAZY | RTLD_LOCAL);
    template <class F>
    F* fn(const char* name) {
        return reinterpret_cast<F*>(::dlsym(handle, name));
    }
    void reset(int refusals = 0) { fn<void(int)>("fake_reset")(refusals); }
    std::array<int, 4> counts() {
        std::array<int, 4> c{};
        fn<void(int*)>("fake_counts")(c.data());
        return c;  // creates, starts, stops, destroys
    }
    void version(const char* v) { fn<void(const char*)>("fake_set_version")(v); }
    void log(std::int32_t severity, const char* text) { fn<void(std::int32_t, const char*)>("fake_log")(severity, text); }
    ~Fake() { ::dlclose(handle); }
};

std::mutex hook_mutex;
std::vector<se::SessionTransition> hook_calls;
void record_hook(std::uint64_t n, std::string_view from, std::string_view to) {
    std::lock_guard lock(hook_mutex);
    hook_calls.push_back({n, std::string(from), std::string(to)});
    if (from == "explode") throw std::runtime_error("telemetry failed");
}

class ServiceEmbedded : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(se::set_session_transition_hook(&record_hook)) << "another test left its hook set";
        std::lock_guard lock(hook_mutex);
        hook_calls.clear();
        fake.reset();
        fake.version("3.5.9|3.5.9");
    }
    void TearDown() override { se::clear_session_transition_hook(&record_hook); }
    std::shared_ptr<se::KorvaServiceLib> lib() {
        auto l = se::KorvaServiceLib::load(KORVA_FAKE_SERVICE);
        EXPECT_TRUE(l) << l.error();
        return *l;
    }
    Fake fake;
};

TEST_F(ServiceEmbedded, VersionIsTheTextBeforeTheFirstBar) {
    auto l = lib();
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"3.5.9|3.5.9", "3.5.9"}, {"3.5.9", "3.5.9"}, {"|x", ""}, {nullptr, std::nullopt}, {"3.5\xff|a", "3.5\xEF\xBF\xBD"}};
    for (const auto& [text, want] : cases) {
        fake.version(text);
        EXPECT_EQ(l->get_version(), want) << (text ? text : "null");
    }
}

TEST_F(ServiceEmbedded, LoadingFailsForAMissingFileOrAMissingName) {
    const auto missing = se::KorvaServiceLib::load("/nonexistent/libkorva-service-shared.so");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/nonexistent/libkorva-service-shared.so"), std::string::npos);

    const auto five = se::KorvaServiceLib::load(KORVA_FAKE_SERVICE_FIVE);
    ASSERT_FALSE(five);
    EXPECT_NE(five.error().find("korva_register_log_callback"), std::string::npos) << five.error();
    // Closed again: the loader no longer holds it.
    EXPECT_EQ(::dlopen(KORVA_FAKE_SERVICE_FIVE, RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST_F(ServiceEmbedded, ACreateThatFailsGivesNoHandle) {
    auto l = se::KorvaServiceLib::load(KORVA_FAKE_SERVICE_NULL);
    ASSERT_TRUE(l) << l.error();
    std::weak_ptr<se::KorvaServiceLib> watch = *l;
    EXPECT_FALSE(se::KorvaServiceHandle::create(std::move(*l)));
    EXPECT_TRUE(watch.expired());  // the reference passed in was released
}

TEST_F(ServiceEmbedded, HandleStartsWithTheTextAndDestroysOnRelease) {
    {
        auto h = se::KorvaServiceHandle::create(lib());
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->start(std::string("{\"a\":1}")));
        EXPECT_TRUE(h->start(std::nullopt));  // the empty text
        EXPECT_FALSE(h->start(std::string("{\"a\":\0}", 8)));
        EXPECT_EQ(fake.counts()[1], 2) << "the text with a NUL never reached the library";
    }
    EXPECT_EQ(fake.counts(), (std::array<int, 4>{1, 2, 0, 1}));
}

TEST_F(ServiceEmbedded, SessionTransitionsReachTheHook) {
    hub_test::LogFile log;
    auto h = se::KorvaServiceHandle::create(lib());
    ASSERT_TRUE(h);
    struct Case {
        const char* text;
        std::optional<se::SessionTransition> want;
    };
    const Case cases[] = {
        {"[session #12] init -> running", se::SessionTransition{12, "init", "running"}},
        {"[session # +7 ]   init   ->   running and more", se::SessionTransition{7, "init", "running"}},
        {"[session #3] waiting for device -> running", se::SessionTransition{3, "waiting for device", "running"}},
        {"[session #-3] init -> running", std::nullopt},
        {"[session #] init -> running", std::nullopt},
        {"[session #12 init -> running", std::nullopt},
        {"[session #12] init->running", std::nullopt},
        {"[session #12] init ->   ", std::nullopt},
        {"[session #123456789012345678901234567890] init -> running", std::nullopt},
        {"[session #18446744073709551615] a -> b", se::SessionTransition{18446744073709551615ull, "a", "b"}},
        {"no marker -> here", std::nullopt},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(hook_mutex);
            hook_calls.clear();
        }
        fake.log(2, c.text);
        std::lock_guard lock(hook_mutex);
        if (!c.want) {
            EXPECT_TRUE(hook_calls.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(hook_calls.size(), 1u) << c.text;
        EXPECT_EQ(hook_calls[0].session, c.want->session) << c.text;
        EXPECT_EQ(hook_calls[0].from, c.want->from) << c.text;
        EXPECT_EQ(hook_calls[0].to, c.want->to) << c.text;
    }
    // A hook that throws is contained and the record still logged.
    fake.log(2, "[session #5] explode -> running");
    ASSERT_TRUE(se::drain_log(std::chrono::seconds(30)));
    EXPECT_TRUE(log.has("info [device_manager::service::service_embedded] [session #12] init -> running"));
    EXPECT_TRUE(log.has("[session #-3] init -> running")) << "lines without a valid number are still logged";
    EXPECT_TRUE(log.has("[session #5] explode -> running"));
}

TEST_F(ServiceEmbedded, NoiseSeverityAndUtf8) {
    hub_test::LogFile log;
    auto h = se::KorvaServiceHandle::create(lib());
    ASSERT_TRUE(h);
    fake.log(1, "port x injected from extra_ports");
    fake.log(2, "port y injected from extra_ports");
    fake.log(3, "send handle_info_request for id(3)");
    fake.log(2, "scan skipping...");
    fake.log(3, "warn skipping...");
    fake.log(9, "odd record");
    fake.log(4, "bad \xC3\x28 byte");
    fake.log(2, nullptr);
    const std::string big(1 << 20, 'b');
    fake.log(2, big.c_str());
    ASSERT_TRUE(se::drain_log(std::chrono::seconds(30)));
    const auto text = log.text();
    EXPECT_EQ(text.find("port x injected"), std::string::npos);
    EXPECT_NE(text.find("info [device_manager::service::service_embedded] port y injected"), std::string::npos);
    EXPECT_EQ(text.find("handle_info_request"), std::string::npos);
    EXPECT_EQ(text.find("scan skipping"), std::string::npos);
    EXPECT_NE(text.find("warning [device_manager::service::service_embedded] warn skipping..."), std::string::npos);
    EXPECT_NE(text.find("warning [device_manager::service::service_embedded] korva service emitted unknown log severity 9: odd record"),
              std::string::npos);
    EXPECT_NE(text.find("error [device_manager::service::service_embedded] bad \xEF\xBF\xBD( byte"), std::string::npos);
    EXPECT_NE(text.find(big), std::string::npos);
}

TEST_F(ServiceEmbedded, RecordsBelowTheHubsLevelNeverEnterTheQueue) {
    hub_test::LogFile log(LogLevel::Info);
    auto h = se::KorvaServiceHandle::create(lib());
    ASSERT_TRUE(h);
    const auto before = se::log_records_queued();
    fake.log(0, "trace record");
    fake.log(1, "debug record");
    EXPECT_EQ(se::log_records_queued(), before);
    fake.log(2, "info record");
    EXPECT_EQ(se::log_records_queued(), before + 1);
}

TEST_F(ServiceEmbedded, AFullQueueDropsWithoutBlocking) {
    hub_test::LogFile log;
    auto h = se::KorvaServiceHandle::create(lib());
    ASSERT_TRUE(h);
    ASSERT_TRUE(se::drain_log(std::chrono::seconds(30)));
    se::hold_log_thread_for_test(true);
    const auto before = se::log_records_queued();
    for (int i = 0; i < 1500; ++i) fake.log(2, ("record " + std::to_string(i)).c_str());
    const auto queued = se::log_records_queued() - before;
    se::hold_log_thread_for_test(false);
    // The thread may have taken one record before it saw the hold.
    EXPECT_GE(queued, se::log_queue_capacity);
    EXPECT_LE(queued, se::log_queue_capacity + 1);
    ASSERT_TRUE(se::drain_log(std::chrono::seconds(30)));
    EXPECT_TRUE(log.has("record 1023"));
    EXPECT_FALSE(log.has("record 1499"));
}

int korva_log_threads() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == "korva-log";
        }
        ::closedir(d);
    }
    return n;
}

TEST_F(ServiceEmbedded, LaterInstancesShareTheOneLogThread) {
    for (int i = 0; i < 3; ++i) {
        auto h = se::KorvaServiceHandle::create(lib());
        ASSERT_TRUE(h);
    }
    EXPECT_TRUE(se::log_thread_started());
    EXPECT_EQ(korva_log_threads(), 1);
}

}  // namespace
