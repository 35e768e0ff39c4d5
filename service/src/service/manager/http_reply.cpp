#include "service/manager/http_reply.hpp"

#include <fmt/format.h>

namespace korva::service {

std::string_view http_replies::get_format(const http_context_ptr& ctx,
                                          std::string_view default_format) {
    const auto format = ctx->request.param("format");
    return format.empty() ? default_format : format;
}

int http_replies::check_format_or_400(const http_context_ptr& ctx,
                                      std::string_view default_format) {
    const auto format = get_format(ctx, default_format);
    if (format == "json" || format == "plain") return http_status::ok;
    return send_error(ctx, http_status::bad_request, "Invalid format", "json");
}

int http_replies::finish(const http_context_ptr& ctx, std::string body,
                         core::json::error written) {
    auto& response = ctx->response;
    if (!written.ok()) {
        body = fmt::format("Unexpected JSON writing error. ({})",
                           core::json::error_name(written.code));
        if (response.status == http_status::ok) response.status = http_status::internal_server_error;
    }
    response.content_type = "application/json";
    response.body = std::move(body);
    ctx->end();
    return response.status;
}

int http_replies::send_ok(const http_context_ptr& ctx) {
    ctx->response.status = http_status::ok;
    const auto format = get_format(ctx, "json");
    if (format == "plain") return send(ctx, std::string());
    if (format == "json") return send(ctx, standard_response{true, {}});
    return send_error(ctx, http_status::bad_request, "Invalid format", "json");
}

int http_replies::send_error(const http_context_ptr& ctx, int status, std::string message,
                             std::string_view default_format) {
    ctx->response.status = status;
    const auto format = get_format(ctx, default_format);
    if (format != "json" && format != "plain") {
        ctx->response.status = http_status::bad_request;
        message = "Invalid format";
    }
    return send(ctx, standard_response{false, std::move(message)});
}

void http_replies::trace_body(const std::string& type_name, std::string_view body) {
    // Attributed to the HTTP manager, whose line it is for the reader of the log.
    core::log::log(core::log::severity::TRACE, "src/service/manager/http_manager.cpp",
                   "read_body_json_or_400", __LINE__,
                   fmt::format("Parsing HTTP query body into {} : {}", type_name, body));
}

}  // namespace korva::service
