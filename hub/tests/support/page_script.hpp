#pragma once
// The window loop turned from a test, and scripts run in an application's
// pages while it turns.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "framework/application.hpp"

namespace hub_test {

// Pumps the window loop until the condition holds or 30 s pass.
template <class F>
bool pump_until(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

// Runs an async function body in a page; with `wait_for_page`, once the page's script is there.
inline device_manager::framework::Json page_script(device_manager::framework::Application& app, const std::string& label,
                                        const std::string& body, bool wait_for_page = false) {
    using device_manager::framework::Json;
    // A script started before the page's own load ends with the old document.
    if (wait_for_page &&
        !pump_until([&] { return page_script(app, label, "return !!window.korvaPage;") == Json(true); }))
        return Json("page not loaded");
    // Kept alive for an answer that comes after the wait gave up.
    auto r = std::make_shared<std::optional<device_manager::Expected<Json>>>();
    app.run_script(label, body, [r](device_manager::Expected<Json> v) { *r = std::move(v); });
    EXPECT_TRUE(pump_until([&] { return r->has_value(); })) << body;
    if (!*r) return Json("timeout");
    if (!**r) return Json("script error: " + (*r)->error());
    return ***r;
}

}  // namespace hub_test
