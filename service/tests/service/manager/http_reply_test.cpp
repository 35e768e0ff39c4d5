#include "service/manager/http_reply.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/raw_json.hpp"
#include "service/manager/http_manager.hpp"

namespace korva::test {
namespace {

using service::bool_value_t;
using service::http_context_ptr;
using service::http_manager;
using service::http_status;

// A record whose writer fails, as a broken record would.
struct unwritable {};

}  // namespace
}  // namespace korva::test

template <>
struct korva::core::json::meta<korva::test::unwritable> {
    static void write(json::writer& w, const korva::test::unwritable&) {
        w.fail(json::error_code::syntax_error);
    }
};

namespace korva::test {
namespace {

// A request handled in-process: no connection, so nothing is delivered.
http_context_ptr request_with(std::vector<std::pair<std::string, std::string>> params,
                              std::string body = {}) {
    auto ctx = std::make_shared<net::http_context>(nullptr);
    ctx->request.method = "POST";
    ctx->request.params = std::move(params);
    ctx->request.body = std::move(body);
    return ctx;
}

http_context_ptr with_format(const char* format) {
    if (format == nullptr) return request_with({});
    return request_with({{"format", format}});
}

struct format_case {
    const char* format;  // nullptr: no parameter
    int status;
    const char* flag_body;   // send_ok of {"value":true}, default "json"
    const char* plain_body;  // send_ok of the same, default "plain"
    const char* empty_body;  // send_ok without data
    const char* error_body;  // send_error 404 "gone"
    int error_status;
};

class ReplyFormat : public ::testing::TestWithParam<format_case> {};

TEST_P(ReplyFormat, EveryHelperAnswersTheFormatTable) {
    const auto& c = GetParam();
    const auto check = [&](const http_context_ptr& ctx, int returned, int status, const char* body) {
        EXPECT_EQ(returned, status);
        EXPECT_EQ(ctx->response.status, status);
        EXPECT_EQ(ctx->response.body, body);
        EXPECT_EQ(ctx->response.content_type, "application/json");
    };
    {
        const auto ctx = with_format(c.format);
        check(ctx, http_manager::send_ok(ctx, http_status::ok, bool_value_t{true}), c.status,
              c.flag_body);
    }
    {
        const auto ctx = with_format(c.format);
        check(ctx, http_manager::send_ok(ctx, http_status::ok, bool_value_t{true}, "plain"),
              c.status, c.plain_body);
    }
    {
        const auto ctx = with_format(c.format);
        check(ctx, http_manager::send_ok(ctx), c.status, c.empty_body);
    }
    {
        const auto ctx = with_format(c.format);
        check(ctx, http_manager::send_error(ctx, http_status::not_found, "gone"), c.error_status,
              c.error_body);
    }
}

constexpr const char* k_invalid = R"({"ok":false,"error":"Invalid format"})";

INSTANTIATE_TEST_SUITE_P(
    Formats, ReplyFormat,
    ::testing::Values(
        format_case{nullptr, 200, R"({"ok":true,"error":"","data":{"value":true}})",
                    R"({"value":true})", R"({"ok":true,"error":""})",
                    R"({"ok":false,"error":"gone"})", 404},
        format_case{"", 200, R"({"ok":true,"error":"","data":{"value":true}})",
                    R"({"value":true})", R"({"ok":true,"error":""})",
                    R"({"ok":false,"error":"gone"})", 404},
        format_case{"json", 200, R"({"ok":true,"error":"","data":{"value":true}})",
                    R"({"ok":true,"error":"","data":{"value":true}})", R"({"ok":true,"error":""})",
                    R"({"ok":false,"error":"gone"})", 404},
        format_case{"plain", 200, R"({"value":true})", R"({"value":true})", R"("")",
                    R"({"ok":false,"error":"gone"})", 404},
        format_case{"JSON", 400, k_invalid, k_invalid, k_invalid, k_invalid, 400},
        format_case{"form", 400, k_invalid, k_invalid, k_invalid, k_invalid, 400}));

TEST(Reply, TheEnvelopeIsTheTextOfTheEnvelopeRecord) {
    const auto ctx = with_format("json");
    const std::vector<std::string> value{"a\"b", "\xff"};
    http_manager::send_ok(ctx, http_status::ok, value);
    std::string expected;
    ASSERT_TRUE(core::json::write(service::standard_response_t<std::vector<std::string>>{true, {}, value},
                                  expected)
                    .ok());
    EXPECT_EQ(ctx->response.body, expected);
}

TEST(Reply, StatusesPassThroughAndRawJsonIsInsertedAsItIs) {
    auto ctx = with_format(nullptr);
    EXPECT_EQ(http_manager::send_ok(ctx, http_status::created, core::json::raw_json{"[1, 2]"}), 201);
    EXPECT_EQ(ctx->response.body, R"({"ok":true,"error":"","data":[1, 2]})");

    ctx = with_format(nullptr);
    ctx->response.status = 404;
    EXPECT_EQ(http_manager::send(ctx, bool_value_t{false}), 404);
    EXPECT_EQ(ctx->response.body, R"({"value":false})");

    ctx = with_format("plain");
    http_manager::send_ok(ctx, http_status::ok, std::string("text"));
    EXPECT_EQ(ctx->response.body, R"("text")");
}

TEST(Reply, AWriteFailureIsATextBodyAndA500) {
    auto ctx = with_format("plain");
    EXPECT_EQ(http_manager::send_ok(ctx, http_status::ok, unwritable{}), 500);
    EXPECT_EQ(ctx->response.body, "Unexpected JSON writing error. (syntax_error)");
    EXPECT_EQ(ctx->response.content_type, "application/json");

    ctx = with_format("json");
    EXPECT_EQ(http_manager::send_ok(ctx, http_status::created, unwritable{}), 201);
    EXPECT_EQ(ctx->response.body, "Unexpected JSON writing error. (syntax_error)");
}

struct body_case {
    const char* body;
    int status;
    const char* reply;  // "" when nothing is sent
    bool value;         // the field afterwards; it starts true
};

class BodyReader : public ::testing::TestWithParam<body_case> {};

TEST_P(BodyReader, ReadsOrAnswersWithTheReadersError) {
    const auto& c = GetParam();
    const auto ctx = request_with({{"format", "plain"}}, c.body);
    bool_value_t out{true};
    EXPECT_EQ(http_manager::read_body_json_or_400(ctx, out), c.status);
    EXPECT_EQ(ctx->response.body, c.reply);
    EXPECT_EQ(out.value, c.value);
    if (c.status != 200) { EXPECT_EQ(ctx->response.status, c.status); }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyReader,
    ::testing::Values(body_case{R"({"value":false})", 200, "", false},
                      body_case{R"(  {"other":[1,{"x":2}],"value":false} trailing)", 200, "", false},
                      body_case{"{}", 200, "", true},
                      body_case{"", 400, R"({"ok":false,"error":"no_read_input"})", true},
                      body_case{"[]", 400, R"({"ok":false,"error":"expected_brace"})", true},
                      body_case{R"({"value":1})", 400,
                                R"({"ok":false,"error":"expected_true_or_false"})", true},
                      body_case{R"({"value":false,"other")", 400,
                                R"({"ok":false,"error":"expected_colon"})", false}));

TEST(BodyReaderOptions, StrictReadingRefusesUnknownKeys) {
    const auto ctx = request_with({}, R"({"value":true,"other":1})");
    bool_value_t out;
    EXPECT_EQ(http_manager::read_body_json_or_400<core::json::strict>(ctx, out), 400);
    EXPECT_EQ(ctx->response.body, R"({"ok":false,"error":"unknown_key"})");
}

}  // namespace
}  // namespace korva::test
