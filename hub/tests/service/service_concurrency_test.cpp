// The service host's shared state under many threads: the log callback
// against the log thread's drain, and commands, a stalled exchange and a stop
// at once on an eight-thread runtime.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/service_management.hpp"
#include "support/log_file.hpp"
#include "support/service_rig.hpp"
#include "support/stub_server.hpp"

namespace {

namespace se = device_manager::service::service_embedded;
namespace sm = device_manager::service::service_manager;
namespace mg = device_manager::service::service_management;
namespace fw = device_manager::framework;
using Json = device_manager::ordered_json;

TEST(ServiceHostThreads, LogCallbackFromManyThreadsAgainstTheDrain) {
    hub_test::LogFile log;
    hub_test::FakeApp app(1);
    auto lib = se::KorvaServiceLib::load(KORVA_FAKE_SERVICE);
    ASSERT_TRUE(lib) << lib.error();
    auto handle = se::KorvaServiceHandle::create(*lib);
    ASSERT_TRUE(handle);
    hub_test::FakeLibrary fake;
    const auto before = se::log_records_queued();
    std::vector<std::thread> loggers;
    std::atomic<bool> go{false};
    for (int t = 0; t < 8; ++t)
        loggers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                const auto line = "[session #" + std::to_string(t) + "] init -> running " + std::to_string(i);
                fake.fn<void(std::int32_t, const char*)>("fake_log")(2, line.c_str());
            }
        });
    go = true;
    std::thread drainer([] {
        for (int i = 0; i < 20; ++i) se::drain_log(std::chrono::milliseconds(5));
    });
    for (auto& l : loggers) l.join();
    drainer.join();
    ASSERT_TRUE(se::drain_log(std::chrono::seconds(30)));
    // A slow log thread drops what does not fit; what was queued is written.
    EXPECT_LE(se::log_records_queued() - before, 1600u);
    EXPECT_TRUE(log.has("] init -> running "));
}

TEST(ServiceHostThreads, CommandsAStalledExchangeAndAStopOnEightThreads) {
#ifdef __SANITIZE_THREAD__
    // GCC's coroutine frames on Asio's threads read to it as freed memory
    // (the runtime runs under AddressSanitizer instead).
    GTEST_SKIP() << "ThreadSanitizer does not follow coroutine frames across Asio's threads";
#endif
    std::atomic<int> answered{0};
    hub_test::StubServer server([&](const std::string& head, const std::string&) {
        if (head.find("/3.1/stall") != std::string::npos) return hub_test::StubServer::Answer{{}, true};
        ++answered;
        return hub_test::StubServer::json(200, R"({"global":{"serial_enable":true}})");
    });
    hub_test::ServiceRig rig(true, 8);
    rig.load();
    rig.manager().embedded = true;
    rig.manager().config.http_port = server.port();
    fw::Commands commands(rig.app.runtime());
    mg::register_service_commands(commands, [&] { return rig.managed; });

    auto stalled = std::async(std::launch::async, [&] {
        return rig.run(mg::service_call(rig.managed, "GET", "stall", std::nullopt, std::chrono::milliseconds(2000)));
    });
    std::vector<std::future<fw::Answer>> answers;
    const char* names[] = {"get_service_status", "get_service_ports", "get_com_ports_available", "get_sdk_channel_info"};
    for (int i = 0; i < 32; ++i) {
        auto done = std::make_shared<std::promise<fw::Answer>>();
        answers.push_back(done->get_future());
        std::thread([&, i, done] {
            commands.dispatch({names[i % 4], Json::object(), "main", "main"},
                              fw::Reply([done](fw::Answer a) { done->set_value(std::move(a)); }));
        }).detach();
    }
    auto started = rig.locked([](sm::ServiceManager& m) { return m.manage_service("start"); });
    EXPECT_TRUE(started) << started.error();
    auto stopped = rig.locked([](sm::ServiceManager& m) { return m.manage_service("stop"); });
    EXPECT_TRUE(stopped) << stopped.error();
    for (auto& a : answers) {
        ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto r = a.get();
        EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(stalled.get().error(), "request timed out after 2000 ms");
    EXPECT_EQ(rig.fake.counts(), (std::array<int, 4>{1, 1, 1, 1}));
}

}  // namespace
