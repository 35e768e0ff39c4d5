#pragma once

// The reply records and reply helpers every HTTP route answers through. The
// helpers are static members of http_manager (it derives from http_replies),
// so a route calls http_manager::send_ok(ctx, http_status::ok, record).
//
//   int handler(const http_context_ptr& ctx) {
//       bool_value_t body;
//       if (const int s = http_manager::read_body_json_or_400(ctx, body); s != 200) return s;
//       ...
//       return http_manager::send_ok(ctx, http_status::ok, body);
//   }
//
// "format": "json" wraps a successful record in {"ok":true,"error":"","data":...},
// "plain" sends the record alone, absent or empty takes the route's default,
// anything else is 400 {"ok":false,"error":"Invalid format"}. Error replies are
// always {"ok":false,"error":...}. Every body is "application/json".

#include <memory>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "core/json/meta.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "net/http.hpp"

namespace korva::service {

using http_context_ptr = std::shared_ptr<net::http_context>;

// Unscoped so that a status passes where an int is taken; in a namespace of
// its own so that its names stay out of ours (write http_status::not_found).
namespace http_statuses {
enum http_status : int {
    ok = 200,
    created = 201,
    no_content = 204,
    bad_request = 400,
    forbidden = 403,
    not_found = 404,
    conflict = 409,
    unprocessable_entity = 422,
    internal_server_error = 500,
    not_implemented = 501,
    gateway_timeout = 504,
};
}  // namespace http_statuses
using http_statuses::http_status;

struct standard_response {
    bool ok = false;
    std::string error;
};

template <class T>
struct standard_response_t {
    bool ok = true;
    std::string error;
    T data{};
};

struct deprecated_response {
    bool ok = true;
    std::string deprecation_warning;
    std::string error;
};

// The body and the reply of the routes that switch one flag.
struct bool_value_t {
    bool value = false;
};

class http_replies {
public:
    // The request's "format", or `default_format` when it is absent or empty.
    static std::string_view get_format(const http_context_ptr& ctx,
                                       std::string_view default_format);

    // Writes `value` alone as the body (a write failure becomes a text body and
    // a 200 turns 500) and ends the reply; returns the response status.
    template <class T>
    static int send(const http_context_ptr& ctx, const T& value);

    // Replies `value` in the requested format with `status`.
    template <class T>
    static int send_ok(const http_context_ptr& ctx, http_status status, const T& value,
                       std::string_view default_format = "json");

    // 200 and nothing sent when the request's format can be answered, else
    // the status of the 400 sent: for a write, before anything is applied.
    static int check_format_or_400(const http_context_ptr& ctx, std::string_view default_format);

    // Success without data: {"ok":true,"error":""}, or "" in plain format.
    static int send_ok(const http_context_ptr& ctx);

    // {"ok":false,"error":message} with `status` (400 "Invalid format" for an
    // unknown format).
    static int send_error(const http_context_ptr& ctx, int status, std::string message,
                          std::string_view default_format = "json");

    // Reads the body into `out`: 200 and nothing sent, or the status of the
    // 400 reply naming the reader's error. Fields read before an error keep
    // their new values.
    template <core::json::read_options Options = core::json::lenient, class T>
    static int read_body_json_or_400(const http_context_ptr& ctx, T& out);

private:
    static int finish(const http_context_ptr& ctx, std::string body, core::json::error written);
    static void trace_body(const std::string& type_name, std::string_view body);
};

template <class T>
int http_replies::send(const http_context_ptr& ctx, const T& value) {
    std::string body;
    const auto written = core::json::write(value, body);
    return finish(ctx, std::move(body), written);
}

template <class T>
int http_replies::send_ok(const http_context_ptr& ctx, http_status status, const T& value,
                          std::string_view default_format) {
    ctx->response.status = status;
    const auto format = get_format(ctx, default_format);
    if (format == "plain") return send(ctx, value);
    if (format == "json") {
        // The text of standard_response_t<T>, without copying the record into one.
        std::string body = R"({"ok":true,"error":"","data":)";
        const auto written = core::json::write(value, body);
        body += '}';
        return finish(ctx, std::move(body), written);
    }
    return send_error(ctx, http_status::bad_request, "Invalid format", "json");
}

template <core::json::read_options Options, class T>
int http_replies::read_body_json_or_400(const http_context_ptr& ctx, T& out) {
    const std::string_view body = ctx->request.body;
    if (core::log::is_enabled(core::log::severity::TRACE))
        trace_body(core::human_readable_name<T>(), body);
    const auto e = core::json::read(body, out, Options);
    if (e.ok()) return http_status::ok;
    return send_error(ctx, http_status::bad_request, std::string(core::json::error_name(e.code)), "json");
}

}  // namespace korva::service

template <>
struct korva::core::json::meta<korva::service::standard_response> {
    using T = korva::service::standard_response;
    static constexpr auto fields = json::fields("ok", &T::ok, "error", &T::error);
};

template <class D>
struct korva::core::json::meta<korva::service::standard_response_t<D>> {
    using T = korva::service::standard_response_t<D>;
    static constexpr auto fields =
        json::fields("ok", &T::ok, "error", &T::error, "data", &T::data);
};

template <>
struct korva::core::json::meta<korva::service::deprecated_response> {
    using T = korva::service::deprecated_response;
    static constexpr auto fields = json::fields("ok", &T::ok, "deprecation_warning",
                                                &T::deprecation_warning, "error", &T::error);
};

template <>
struct korva::core::json::meta<korva::service::bool_value_t> {
    using T = korva::service::bool_value_t;
    static constexpr auto fields = json::fields("value", &T::value);
};
