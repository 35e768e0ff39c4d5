#include "service/events/event.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "service/events/rate_events.hpp"
#include "support/log_capture.hpp"
#include "support/test_events.hpp"

namespace korva::service::events {
namespace {

using test::optional_payload;
using test::unwritable_payload;

TEST(EventEnvelope, GoldenEnvelopesOfTheRateRecords) {
    EXPECT_EQ(event<system_rate_info_data>("", {}).serialize(),
              R"({"name":"system-rate-report","category":"system","level":"info",)"
              R"("data":{"min_frequency":0,"max_frequency":0,"mean_frequency":0,)"
              R"("median_frequency":0},"message":""})");

    const event<sim_cmd_dropped_event_data> drop(
        "1 tick wake-ups dropped in 10000ms - main_loop adaptive cap (current_hz=32000, "
        "ceiling_hz=32000)",
        {"", "tick_backpressure", 1});
    EXPECT_EQ(drop.serialize(),
              R"({"name":"session-command-dropped","category":"session","level":"notice",)"
              R"("data":{"session_id":"","command":"tick_backpressure","drop_count":1},)"
              R"x("message":"1 tick wake-ups dropped in 10000ms - main_loop adaptive cap )x"
              R"x((current_hz=32000, ceiling_hz=32000)"})x");
}

TEST(EventEnvelope, LevelStageAndOptionalFields) {
    event<optional_payload> e("m", {"7", std::nullopt});
    EXPECT_EQ(e.serialize(),
              R"({"name":"test-optional","category":"feature","level":"warning",)"
              R"("data":{"device_id":"7"},"message":"m"})");
    EXPECT_EQ(e.get_stage(), event_stage::preview);
    EXPECT_FALSE(e.get_extra_stage().has_value());

    e.level = event_level::error;
    e.stage = event_stage::stable;
    e.payload.percentage = 42;
    EXPECT_EQ(e.serialize(),
              R"({"name":"test-optional","category":"feature","level":"error",)"
              R"("data":{"device_id":"7","percentage":42},"message":"m"})");
    EXPECT_EQ(e.get_stage(), event_stage::stable);

    // A level outside the names goes out as its number rather than as nothing.
    e.level = static_cast<event_level>(9);
    EXPECT_NE(e.serialize().find(R"("level":9,)"), std::string::npos);
}

TEST(EventEnvelope, MessageTextIsAlwaysValidJsonString) {
    struct text_case {
        std::string message;
        std::string written;
    };
    const text_case cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"line\nnext\ttab\r\b\f", R"("line\nnext\ttab\r\b\f")"},
        // Control bytes without a short escape would make the envelope invalid.
        {std::string("x\x01y\x1Fz"), R"("x\u0001y\u001fz")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        const auto text = event<system_rate_info_data>(c.message, {}).serialize();
        EXPECT_TRUE(text.ends_with(",\"message\":" + c.written + "}")) << text;
    }
}

TEST(EventEnvelope, WriterFailureGivesEmptyObjectFalseAndOneError) {
    test::log_capture logs;
    const event<unwritable_payload> e("m", {});
    std::string out = "previous";
    EXPECT_FALSE(serialization::serializer<serialization::format::json>::serialize(e, out));
    EXPECT_EQ(out, "{}");
    EXPECT_EQ(e.serialize(), "{}");
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].severity, core::log::severity::ERROR);
    EXPECT_EQ(records[0].function, "serialize");
    EXPECT_EQ(records[0].message,
              "Unexpected JSON writing error. (syntax_error) - For type "
              "`service::events::event<test::unwritable_payload>`");
}

}  // namespace
}  // namespace korva::service::events
