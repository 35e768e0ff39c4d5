// The activity log: entries built from frames, unparseable text and the hub's
// own events, their JSON, and the bounded queue with its two commands.
#include "service/activity.hpp"

#include <gtest/gtest.h>

namespace {

namespace aq = device_manager::service::activity_queue;
using Json = device_manager::ordered_json;

class Activity : public ::testing::Test {
protected:
    void SetUp() override { aq::reset_ids_for_test(); }
};

TEST_F(Activity, EntriesFromFrames) {
    struct Case {
        const char* frame;
        const char* want;  // the entry's text without id and time; "raw" keeps the frame's order
    };
    const Case cases[] = {
        {R"({"name":"device-sleep","category":"device","level":"info","message":"zz","data":{"device_id":"0A3F"}})",
         R"("name":"device-sleep","category":"device","level":"info","message":"zz","data":{"device_id":"0A3F"},)"
         R"("raw":{"name":"device-sleep","category":"device","level":"info","message":"zz","data":{"device_id":"0A3F"}}})"},
        {R"({"category":"device"})", R"("name":"unknown","category":"device","data":null,"raw":{"category":"device"}})"},
        {R"({"name":7,"level":3,"message":null,"data":[1]})",
         R"("name":"unknown","data":[1],"raw":{"name":7,"level":3,"message":null,"data":[1]}})"},
        {R"([1,2])", R"("name":"unknown","data":null,"raw":[1,2]})"},
        {R"("text")", R"("name":"unknown","data":null,"raw":"text"})"},
    };
    for (const auto& c : cases) {
        const auto e = aq::RawEvent::from_frame(Json::parse(c.frame));
        const auto text = e.to_text();
        const auto head = R"({"id":")" + e.id + R"(","time":)" + std::to_string(e.time) + ",";
        ASSERT_EQ(text.substr(0, head.size()), head) << c.frame;
        EXPECT_EQ(text.substr(head.size()), c.want) << c.frame;
        EXPECT_EQ(Json::parse(text), e.to_json()) << c.frame;
        EXPECT_GT(e.time, 1'600'000'000'000u);
    }
}

TEST_F(Activity, UnparseableAndSyntheticEntries) {
    const auto bad = aq::RawEvent::unparseable("not json {");
    EXPECT_EQ(bad.to_text().substr(bad.to_text().find(",\"name\"")),
              R"(,"name":"unparseable","message":"not json {","data":null,"raw":"not json {"})");
    const auto broken = aq::RawEvent::unparseable("a\xff" "b");
    EXPECT_EQ(broken.to_json()["message"], "a\xef\xbf\xbd" "b");

    const auto mine = aq::RawEvent::synthetic("hub-grip-repaired", "system", Json{{"device_id", "A2"}});
    const auto text = mine.to_text();
    EXPECT_EQ(text.substr(text.find(",\"name\"")),
              R"(,"name":"hub-grip-repaired","category":"system","data":{"device_id":"A2"},)"
              R"("raw":{"category":"system","data":{"device_id":"A2"},"name":"hub-grip-repaired"}})");
}

TEST_F(Activity, IdsRiseFromOneAcrossClears) {
    aq::ActivityQueue q;
    EXPECT_EQ(aq::get_activity_events(q), Json::array());
    q.push(aq::RawEvent::from_frame(Json::object()));
    q.push(aq::RawEvent::unparseable("x"));
    EXPECT_EQ(q.snapshot().back().id, "1");
    EXPECT_EQ(q.snapshot().front().id, "2");
    aq::clear_activity_events(q);
    EXPECT_EQ(aq::get_activity_events(q), Json::array());
    q.push(aq::RawEvent::from_frame(Json::object()));
    EXPECT_EQ(q.snapshot().front().id, "3");
}

TEST_F(Activity, KeepsTheNewest200) {
    aq::ActivityQueue q;
    for (int i = 0; i < 201; ++i) q.push(aq::RawEvent::from_frame(Json{{"name", "e" + std::to_string(i)}}));
    const auto all = aq::get_activity_events(q);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front()["name"], "e200");
    EXPECT_EQ(all.back()["name"], "e1");
    EXPECT_EQ(all.front()["id"], "201");
}

}  // namespace
