// The trigger manager's record: the queries' answers before and after it is
// installed, the set-once cell, the grip frames it hands out, the summon's
// debounce key and queue, and how a status is written.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/integrations.hpp"
#include "support/fake_app.hpp"
#include "triggers/manager.hpp"

namespace trigger_manager_record_test {

using namespace device_manager::triggers;

class TriggerManagerRecord : public ::testing::Test {
protected:
    TriggerManagerRecord() { reset_trigger_manager_for_test(); }
    ~TriggerManagerRecord() override { reset_trigger_manager_for_test(); }

    // A stream whose session never connects.
    std::shared_ptr<TriggerManagerCell> cell() {
        auto c = std::make_shared<TriggerManagerCell>(app);
        c->manager.start_grip_stream = [this](device_manager::framework::AppHandle& a) {
            ++streams;
            auto s = GripStreamServices::platform(a);
            s.ws_url = []() -> device_manager::framework::Task<std::string> { co_return "not a session address"; };
            s.service_version = []() -> device_manager::framework::Task<std::string> { co_return ""; };
            return GripStream::start(a, std::move(s));
        };
        return c;
    }

    hub_test::FakeApp app;
    int streams = 0;
};

TEST_F(TriggerManagerRecord, AbsentItAnswersEmptyFalseAndNothing) {
    EXPECT_FALSE(trigger_manager());
    EXPECT_TRUE(current_statuses().empty());
    EXPECT_FALSE(freeform_session_live());
    EXPECT_FALSE(freeform_fully_live());
    EXPECT_FALSE(subscribe_grip_frames());
    EXPECT_TRUE(device_manager::service::integrations::current_statuses(app).empty());
}

TEST_F(TriggerManagerRecord, InstalledOnceItAnswersFromItsRecord) {
    auto c = cell();
    c->manager.statuses = {binding_status("default-clutch", "shortcuts", "gated")};
    c->manager.freeform_live = true;
    ASSERT_TRUE(install_trigger_manager(c));
    EXPECT_FALSE(install_trigger_manager(cell())) << "the cell is set once";
    EXPECT_EQ(trigger_manager(), c);
    EXPECT_EQ(current_statuses(), c->manager.statuses);
    EXPECT_EQ(device_manager::service::integrations::current_statuses(app), c->manager.statuses);
    EXPECT_TRUE(freeform_session_live());
    EXPECT_TRUE(freeform_fully_live());
}

TEST_F(TriggerManagerRecord, GripFramesStartOneStreamThatAReloadsDropEnds) {
    auto c = cell();
    ASSERT_TRUE(install_trigger_manager(c));
    auto first = subscribe_grip_frames();
    ASSERT_TRUE(first);
    auto second = subscribe_grip_frames();
    ASSERT_TRUE(second);
    EXPECT_EQ(streams, 1);
    EXPECT_FALSE(c->manager.grip_stream_needed);
    c->manager.grip_stream->sender().send(std::make_shared<const std::vector<GripReading>>());
    EXPECT_EQ(first->try_recv()->kind, GripReceived::Kind::Value);
    {
        std::lock_guard l(c->mutex);
        c->manager.grip_stream.reset();
    }
    EXPECT_EQ(first->try_recv()->kind, GripReceived::Kind::Closed);
    EXPECT_EQ(second->try_recv()->kind, GripReceived::Kind::Value);
    EXPECT_EQ(second->try_recv()->kind, GripReceived::Kind::Closed);
}

TEST_F(TriggerManagerRecord, TheDebounceKeyJoinsTheRootsInOrder) {
    struct Case {
        std::vector<std::string> roots;
        const char* key;
    };
    for (const auto& c : {Case{{"a", "b"}, "a+b"}, Case{{}, ""}, Case{{"quick"}, "quick"}, Case{{"", ""}, "+"}}) {
        Summon s;
        for (const auto& r : c.roots) s.roots.push_back(SummonRoot{r, {}});
        EXPECT_EQ(Summon::debounce_key(s), c.key);
    }
}

TEST_F(TriggerManagerRecord, SummonsAreTakenInSendingOrder) {
    SummonQueue q;
    EXPECT_FALSE(q.try_recv());
    for (const auto* id : {"a", "b"}) {
        Summon s;
        s.roots.push_back(SummonRoot{id, {}});
        q.send(std::move(s));
    }
    EXPECT_EQ(q.try_recv()->roots.at(0).menu_root_id, "a");
    EXPECT_EQ(q.try_recv()->roots.at(0).menu_root_id, "b");
    EXPECT_FALSE(q.try_recv());
}

TEST_F(TriggerManagerRecord, AStatusWithoutDetailIsWrittenWithoutTheKey) {
    EXPECT_EQ(to_text(binding_status("default-clutch", "shortcuts", "gated")),
              R"({"bindingId":"default-clutch","source":"shortcuts","state":"gated"})");
    EXPECT_EQ(to_text(binding_status("p", "pie", "failed", "SG stream not running")),
              R"({"bindingId":"p","source":"pie","state":"failed","detail":"SG stream not running"})");
}

}  // namespace trigger_manager_record_test
