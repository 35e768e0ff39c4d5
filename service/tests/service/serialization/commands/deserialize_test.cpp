#include "service/serialization/commands/deserialize.hpp"

#include <string>

#include <gtest/gtest.h>

#include "command_test_support.hpp"

namespace korva::serialization::commands {
namespace {

class CommandEntry : public test::command_reports_test {
protected:
    std::size_t read_errors() { return log.count("Unexpected JSON reading error."); }
};

TEST_F(CommandEntry, EmptyObjectGivesAnEmptyBatchAndNoRecord) {
    EXPECT_TRUE(v31("{}").empty());
    EXPECT_TRUE(v30("{}").empty());
    EXPECT_TRUE(log.records().empty());
}

TEST_F(CommandEntry, EmptyTextIsNoReadInput) {
    const auto batch = v31("");
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.session_id, 0u);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, core::log::severity::ERROR);
    EXPECT_EQ(records[0].function, "deserialize");
    EXPECT_EQ(records[0].file, "src/core/json_serializer");
    EXPECT_EQ(records[0].message,
              "Unexpected JSON reading error. (no_read_input) - For type "
              "`serialization::commands::v3_1::incoming_commands`. From : ");
}

TEST_F(CommandEntry, AReadErrorConvertsNothing) {
    struct error_case {
        serialization::version wire;
        std::string text;
        std::string code;
    };
    const std::vector<error_case> cases = {
        // The second arm entry is malformed: forces for one arm and not the other
        // would be worse than none.
        {version::v3_1,
         R"({"session_id": 4, "torvik3": [{"device_id": "L", "commands": {"set_cursor_force": {"vector": {"x": 1}}}},
                                           {"device_id": "R", "commands": {"set_cursor_force": {"vector": {"x": 1}}}, }]})",
         "expected_quote"},
        {version::v3_1, R"({"torvik3": [{"device_id": "L", "commands": {"probe_position": {}}},]})", "expected_brace"},
        {version::v3_1, R"({"session": {"set_transform": {"transform": {}}}, "torvik3": {"1": []}})", "expected_bracket"},
        {version::v3_0, R"({"torvik3": {"1": [{"command": "probe_position"}], "2": [{"command": "set_angular_torques"}]}})",
         "unexpected_enum"},
        {version::v3_0, R"({"session_id": 1, "torvik3": [{"device_id": "1"}]})", "expected_brace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        reset_report_gates();
        log.clear();
        service::commands::system_commands batch;
        deserialize_commands(c.wire, c.text, batch, {});
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(batch.session_id, 0u);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_NE(log.records()[0].message.find("(" + c.code + ")"), std::string::npos);
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(CommandEntry, VersionsSkipEachOthersKeys) {
    EXPECT_TRUE(v30(R"({"session_id": 3, "session": {"force_render_full_state": {}}})").empty());
    EXPECT_TRUE(log.records().empty());
    const auto batch = v31(R"({"torvik3": [{"device_id": "1"}]} trailing text)");
    EXPECT_EQ(batch.torvik_commands.count("1"), 1u);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(CommandEntry, UnknownVersionWarnsAndConvertsNothing) {
    service::commands::system_commands batch;
    deserialize_commands(static_cast<version>(2), R"({"session_id": 3})", batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.session_id, 0u);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, core::log::severity::WARNING);
    EXPECT_EQ(records[0].function, "deserialize_commands");
    EXPECT_EQ(records[0].message, "Unknown serialization version during deserialization.");
}

TEST_F(CommandEntry, ReadErrorsAreQuotedInPartAndGatedPerVersion) {
    std::string huge = R"({"torvik3": [)";
    huge.append(1 << 20, ' ');
    huge += "}";
    v31(huge);
    ASSERT_EQ(read_errors(), 1u);
    const auto first = log.records()[0].message;
    EXPECT_LT(first.size(), 512u);
    EXPECT_NE(first.find(" bytes)"), std::string::npos);

    for (int i = 0; i < 999; ++i) v31(i % 100 ? "[" : huge);
    EXPECT_EQ(read_errors(), 1u);
    // The other port's gate is its own.
    v30("[");
    EXPECT_EQ(read_errors(), 2u);

    now_ms += 1000;
    v31("[");
    ASSERT_EQ(read_errors(), 3u);
    const auto last = log.records().back().message;
    EXPECT_TRUE(last.ends_with(" (999 more suppressed)")) << last;

    now_ms += 1000;
    v31("[");
    EXPECT_FALSE(log.records().back().message.ends_with("suppressed)"));
}

TEST_F(CommandEntry, AboveErrorNothingIsLoggedAndNothingConverted) {
    core::log::set_min_severity(5);
    EXPECT_TRUE(v31(R"({"torvik3": [{"device_id": "1"},]})").empty());
    EXPECT_TRUE(log.records().empty());
}

TEST_F(CommandEntry, ThreeArgumentFormUsesTheGlobalOptions) {
    service::commands::system_commands batch;
    deserialize_commands(version::v3_1, R"({"torvik3": [{"device_id": "1", "commands": {"probe_position": {}}}]})",
                         batch);
    EXPECT_EQ(batch.torvik_commands.at("1").size(), 1u);
}

}  // namespace
}  // namespace korva::serialization::commands
