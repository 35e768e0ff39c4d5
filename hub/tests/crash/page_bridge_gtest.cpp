// Errors of a real page reach the crash-report stand-in through the bridge.
#include "crash/page_bridge.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include "crash/start.hpp"
#include "main/context.hpp"
#include "support/https_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

using namespace device_manager;
using namespace device_manager::framework;

namespace {

// GTK keeps its first display for life: one X server, application and
// client for the whole suite.
class PageBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb = new hub_test::Xvfb();
        if (!xvfb->ok()) return;
        dir = new hub_test::TempDir();
        stand_in = new hub_test::HttpsStandIn(dir->path());
        const auto ctx = context::build(assets::embedded_table());
        AppSettings s;
        s.info = {ctx.config.product_name, ctx.config.version, ctx.config.identifier};
        s.windows = {ctx.config.windows.front()};
        s.assets = ctx.assets;
        s.permissions = ctx.permissions;
        s.data_dir = dir->path();
        s.page_scripts.push_back(crash::page_script());
        auto a = Application::create(std::move(s));
        if (!a) return;
        app = a->release();
        crash::register_page_bridge(*app);
        crash::ClientOptions o;
        o.destination = **crash::parse_destination(stand_in->destination());
        o.release = "device-manager@1.7.0";
        o.ca_file = stand_in->ca_file.string();
        o.shutdown_timeout = std::chrono::seconds(60);
        o.before_send = [](crash::Report r) -> std::optional<crash::Report> {
            if (drop) return std::nullopt;
            return r;
        };
        guard = new crash::CrashGuard(std::make_unique<crash::Client>(std::move(o)), nullptr);
        if (!app->create_window(ctx.config.windows.front())) return;
        page_ready = js("return !!window.__KORVA_CRASH__;") == Json(true);
    }
    static void TearDownTestSuite() {
        delete guard;
        delete app;
        delete stand_in;
        delete dir;
        delete xvfb;
    }
    void SetUp() override {
        if (!xvfb->ok()) GTEST_SKIP() << "no display: " << xvfb->reason();
        if (!app) GTEST_SKIP() << "GTK could not start on " << xvfb->display();
        ASSERT_TRUE(page_ready);
        seen = stand_in->requests().size();
    }

    template <class F>
    static bool pump_until(F&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        return done();
    }
    static Json js(const std::string& body) {
        // Until the page has loaded, a script runs in the document it replaces.
        for (int attempt = 0; attempt < 600; ++attempt) {
            std::optional<Expected<Json>> r;
            app->run_script("main", "if (!window.korvaPage) return 'not yet';" + body,
                            [&](Expected<Json> v) { r = std::move(v); });
            if (!pump_until([&] { return r.has_value(); })) return Json("timeout");
            if (!*r) return Json("script error: " + r->error());
            if (**r != Json("not yet")) return **r;
            const auto since = std::chrono::steady_clock::now();
            pump_until([since] { return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(50); });
        }
        return Json("page not loaded");
    }
    // The reports that arrived during this test, once `n` have.
    static std::vector<Json> arrived(std::size_t n) {
        pump_until([n] { return stand_in->requests().size() >= seen + n; });
        std::vector<Json> out;
        const auto all = stand_in->requests();
        for (std::size_t i = seen; i < all.size(); ++i) out.push_back(Json::parse(all[i].body));
        return out;
    }

    static inline hub_test::Xvfb* xvfb = nullptr;
    static inline hub_test::TempDir* dir = nullptr;
    static inline hub_test::HttpsStandIn* stand_in = nullptr;
    static inline Application* app = nullptr;
    static inline crash::CrashGuard* guard = nullptr;
    static inline bool page_ready = false;
    static inline bool drop = false;
    static inline std::size_t seen = 0;
};

TEST_F(PageBridge, APageThatThrowsIsReportedWithItsBreadcrumb) {
    ASSERT_EQ(js("await __KORVA__.call('crash.breadcrumb', {category: 'ui', message: 'opened settings'}); "
                 "setTimeout(() => { throw new Error('page boom'); }); return true;"),
              Json(true));
    const auto got = arrived(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& e = got[0];
    EXPECT_EQ(e["kind"], "page");
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["release"], "device-manager@1.7.0");
    const auto message = e["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("page error in window main: Error: page boom")) << message;
    EXPECT_EQ(e["breadcrumbs"].back(), Json::parse(R"({"category":"ui","message":"opened settings","level":"info"})"));
}

TEST_F(PageBridge, AnUnhandledRejectionToo) {
    ASSERT_EQ(js("Promise.reject(new Error('lost promise')); return true;"), Json(true));
    const auto got = arrived(1);
    ASSERT_EQ(got.size(), 1u);
    const auto message = got[0]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("page error in window main: lost promise")) << message;
}

TEST_F(PageBridge, TheGateDecidesForPageErrorsAlike) {
    drop = true;
    EXPECT_EQ(js("return await __KORVA__.call('crash.envelope', {message: 'dropped'});"), Json(false));
    drop = false;
    EXPECT_EQ(js("return await __KORVA__.call('crash.envelope', {message: 'kept'});"), Json(true));
    const auto got = arrived(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["message"], "page error in window main: kept");
}

}  // namespace
