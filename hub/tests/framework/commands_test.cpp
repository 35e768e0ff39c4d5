#include "framework/commands.hpp"

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "service/service_json.hpp"

using namespace device_manager;
using namespace device_manager::framework;

namespace {

struct Harness {
    Runtime runtime{2};
    Commands commands{runtime};

    // Dispatches and waits for the one answer, running main jobs meanwhile.
    std::optional<Answer> call(std::string name, Json args = Json::object()) {
        std::optional<Answer> answer;
        std::atomic<int> answers = 0;
        const bool handled = commands.dispatch({std::move(name), std::move(args), "main", "main"},
                                               Reply([&](Answer a) {
                                                   runtime.main().post([&, a = std::move(a)]() mutable {
                                                       answer = std::move(a);
                                                       ++answers;
                                                   });
                                               }));
        if (!handled) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answer && std::chrono::steady_clock::now() < deadline)
            runtime.main().run_one(std::chrono::milliseconds(50));
        runtime.main().run_pending();
        EXPECT_EQ(answers.load(), 1);
        return answer;
    }
};

}  // namespace

TEST(Commands, SyncAndAsyncRoundTripsAndErrorsVerbatim) {
    Harness h;
    h.commands.add_sync("echo", [](const Args& a, const Invocation&) -> Answer {
        auto v = a.get<std::string>("text");
        if (!v) return Answer::failure(v.error());
        return Json(*v);
    });
    h.commands.add_sync("fail", [](const Args&, const Invocation&) -> Answer { return Answer::failure("the exact text"); });
    h.commands.add_sync("throws", [](const Args&, const Invocation&) -> Answer { throw std::runtime_error("boom"); });
    h.commands.add_async("later", [&h](Args a, Invocation) -> Task<Answer> {
        boost::asio::steady_timer t(h.runtime.io(), std::chrono::milliseconds(5));
        co_await t.async_wait(boost::asio::use_awaitable);
        const auto n = a.get<double>("n");
        if (!n) co_return Answer::failure(n.error());
        co_return Json(*n * 2);
    });
    h.commands.add_async("async_throws", [](Args, Invocation) -> Task<Answer> {
        throw std::runtime_error("async boom");
        co_return Json();
    });

    EXPECT_EQ(**h.call("echo", {{"text", "hi"}}), "hi");
    EXPECT_EQ(h.call("fail")->error(), "the exact text");
    EXPECT_EQ(h.call("throws")->error(), "boom");
    EXPECT_EQ(**h.call("later", {{"n", 21}}), 42.0);
    EXPECT_EQ(h.call("async_throws")->error(), "async boom");
    EXPECT_EQ(h.call("later")->error(), "invalid args `n` for command `later`: missing required key");
    EXPECT_FALSE(h.call("nope"));
    EXPECT_FALSE(h.call("Echo"));
    EXPECT_FALSE(h.call(" echo"));
    EXPECT_EQ(not_found("nope"), "Command nope not found");
}

TEST(Commands, RecordArgumentRefusedBeforeTheBodyRuns) {
    Harness h;
    int ran = 0;
    h.commands.add_sync("save_session_device_settings", [&](const Args& a, const Invocation&) -> Answer {
        auto s = a.get<service_json::SessionDeviceSettings>("settings");
        if (!s) return Answer::failure(s.error());
        ++ran;
        return Json(service_json::to_text(*s));
    });
    const auto missing = h.call("save_session_device_settings", {{"other", 1}});
    EXPECT_EQ(missing->error(), "invalid args `settings` for command `save_session_device_settings`: missing required key");
    const auto no_w = h.call("save_session_device_settings",
                             {{"settings", {{"mount", {{"rotation", {{"x", 0}, {"y", 0}, {"z", 0}}}}}}}});
    ASSERT_FALSE(*no_w);
    EXPECT_TRUE(no_w->error().starts_with("invalid args `settings` for command `save_session_device_settings`: "));
    EXPECT_NE(no_w->error().find("missing field `w`"), std::string::npos) << no_w->error();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(**h.call("save_session_device_settings", {{"settings", {{"preset", "p"}}}}), R"({"preset":"p"})");
    EXPECT_EQ(ran, 1);
}

TEST(Commands, OptionalArgumentsAndPlainTypes) {
    const Args a("cmd", {{"n", nullptr}, {"s", "x"}, {"i", 1.5}, {"u", -1}});
    EXPECT_FALSE(a.optional<std::string>("n").value());
    EXPECT_FALSE(a.optional<std::string>("absent").value());
    EXPECT_EQ(a.optional<std::string>("s").value(), "x");
    EXPECT_FALSE(a.get<std::int64_t>("i"));
    EXPECT_FALSE(a.get<std::uint32_t>("u"));
    EXPECT_FALSE(a.get<bool>("s"));
}

TEST(Runtime, BlockOnRunsMainJobsWhileWaiting) {
    Runtime rt(2);
    const auto main_id = std::this_thread::get_id();
    std::thread::id ran_on;
    const int v = rt.block_on([&]() -> Task<int> {
        std::promise<void> done;
        rt.main().post([&] {
            ran_on = std::this_thread::get_id();
            done.set_value();
        });
        done.get_future().wait();
        co_return 7;
    }());
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ran_on, main_id);
}
