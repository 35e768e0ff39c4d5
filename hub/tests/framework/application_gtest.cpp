// The framework on real GTK and WebKit, on a private Xvfb.
#include "framework/application.hpp"

#include <atomic>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include "main/context.hpp"
#include "support/app_settings.hpp"
#include "support/page_script.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "support/json_content.hpp"

using namespace device_manager;
using namespace device_manager::framework;

namespace {

using hub_test::pump_until;

// A loopback HTTP server answering every request with one page.
class LoopbackPage {
public:
    explicit LoopbackPage(std::string body) : _body(std::move(body)) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
        ::listen(_fd, 8);
        _thread = std::thread([this] {
            for (;;) {
                const int c = ::accept(_fd, nullptr, nullptr);
                if (c < 0) return;
                char buf[4096];
                [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
                ++requests;
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                          std::to_string(_body.size()) + "\r\nConnection: close\r\n\r\n" + _body;
                [[maybe_unused]] auto m = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~LoopbackPage() {
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }
    std::atomic<int> requests{0};

private:
    std::string _body;
    int _fd;
    int _port = 0;
    std::thread _thread;
};

class ApplicationGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb = new hub_test::Xvfb();
        if (!xvfb->ok()) return;
        data = new hub_test::TempDir();
        const auto ctx = context::build(assets::embedded_table());
        auto s = hub_test::settings_of(ctx);
        s.icon = std::pair{ctx.default_window_icon->width, ctx.default_window_icon->rgba};
        s.data_dir = data->path();
        // The first sees the bridge already there; the second runs after it.
        s.page_scripts = {"window.__hubScripts = [typeof window.__KORVA__];",
                          "window.__hubScripts.push('second');"};
        auto a = Application::create(std::move(s));
        if (!a) return;
        app = a->release();
        app->add_facility("crash.breadcrumb", [](const Json& args, const std::string& label) -> Answer {
            if (!args.contains("message")) return Answer::failure("crash.breadcrumb needs a message");
            facility_calls.push_back({{"label", label}, {"args", args}});
            return Json("noted");
        });
        auto& cmds = app->commands();
        cmds.add_sync("ping", [](const Args&, const Invocation&) -> Answer {
            ++pings;
            return Json("pong");
        });
        cmds.add_sync("fail", [](const Args&, const Invocation&) -> Answer { return Answer::failure("Service busy with another operation"); });
        cmds.add_sync("ordered", [](const Args&, const Invocation&) -> Answer { return ordered_answer(); });
        cmds.add_async("double", [](Args a, Invocation) -> Task<Answer> {
            const auto n = a.get<double>("n");
            if (!n) co_return Answer::failure(n.error());
            co_return Json(*n * 2);
        });
        for (const auto& w : ctx.config.windows) ASSERT_TRUE(app->create_window(w));
        // Every page ready: its listeners are registered.
        for (const auto& w : ctx.config.windows)
            ASSERT_EQ(js(w.label, "await window.korvaPage.ready; return true;", true), Json(true)) << w.label;
    }
    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
        delete data;
        delete xvfb;
    }
    void SetUp() override {
        if (!xvfb->ok()) GTEST_SKIP() << "no display: " << xvfb->reason();
        if (!app) GTEST_SKIP() << "GTK could not start on " << xvfb->display();
    }

    static Json js(const std::string& label, const std::string& body, bool wait_for_page = false) {
        return hub_test::page_script(*app, label, body, wait_for_page);
    }
    // The framework keeps its web views to itself: found among the toplevels.
    static WebKitWebView* view_showing(const std::string& uri) {
        WebKitWebView* found = nullptr;
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l && !found; l = l->next) {
            GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
            if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
            const char* at = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
            if (at && uri == at) found = WEBKIT_WEB_VIEW(child);
        }
        g_list_free(tops);
        return found;
    }
    static Json invoke(const std::string& label, const std::string& call) {
        return js(label, "try { return {ok: await " + call + "}; } catch (e) { return {err: String(e && e.message !== undefined ? e.message : e)}; }");
    }

    // Members in no order a map or a hash would keep, nested objects and
    // an array of objects among them.
    static Json ordered_answer() {
        Json v = Json::object();
        for (int i = 19; i >= 0; --i) v["k" + std::to_string(i * 7 % 20)] = i;
        v["nested"] = {{"z", 1}, {"a", {{"y", true}, {"b", false}}}, {"m", 3}};
        v["list"] = Json::array({{{"online", true}, {"version", "v"}, {"embedded", false}, {"ports", {1, 2, 3}}}});
        v["a"] = nullptr;
        return v;
    }
    // The member names of every object in `v`, in order: what the page's
    // Object.keys gives at each level.
    static Json order_of(const Json& v) {
        Json out = Json::array();
        if (v.is_array())
            for (const auto& e : v) out.push_back(order_of(e));
        else if (v.is_object())
            for (const auto& [k, e] : v.items()) out.push_back(Json::array({k, order_of(e)}));
        else
            return nullptr;
        return out;
    }

    static inline hub_test::Xvfb* xvfb = nullptr;
    static inline hub_test::TempDir* data = nullptr;
    static inline Application* app = nullptr;
    static inline std::atomic<int> pings{0};
    static inline std::vector<Json> facility_calls;
};

}  // namespace

TEST_F(ApplicationGui, WindowsFromTheTableOnlyMainShown) {
    EXPECT_EQ(app->window_labels(), (std::vector<std::string>{"logs", "main", "overlay", "pie"}));
    struct Row {
        const char* label;
        bool visible;
        int w, h;
    } rows[] = {{"main", true, 1100, 750}, {"logs", false, 1000, 750}, {"overlay", false, 380, 200}, {"pie", false, 600, 600}};
    for (const auto& r : rows) {
        EXPECT_EQ(*app->is_visible(r.label), r.visible) << r.label;
        EXPECT_EQ(*app->inner_size(r.label), std::pair(r.w, r.h)) << r.label;
    }
    EXPECT_EQ(*app->title("main"), "Korva Hub");
    EXPECT_EQ(*app->title("logs"), "Korva Hub - logs");
    EXPECT_EQ(invoke("overlay", "__KORVA__.call('window.is_resizable', {})"), Json({{"ok", false}}));
    EXPECT_EQ(invoke("pie", "__KORVA__.call('window.is_decorated', {})"), Json({{"ok", false}}));
    EXPECT_EQ(invoke("main", "__KORVA__.call('window.is_decorated', {})"), Json({{"ok", true}}));
    EXPECT_EQ(*app->url("main"), "korva://localhost/index.html");
}

TEST_F(ApplicationGui, MainPageSnapshotShowsItsPage) {
    ASSERT_EQ(js("main", "return document.querySelector('h1').textContent;"), Json("Korva Hub"));
    std::optional<Expected<Snapshot>> snap;
    app->snapshot("main", [&](Expected<Snapshot> s) { snap = std::move(s); });
    ASSERT_TRUE(pump_until([&] { return snap.has_value(); }));
    ASSERT_TRUE(*snap) << snap->error();
    EXPECT_TRUE((*snap)->png.starts_with("\x89PNG"));
    EXPECT_GT((*snap)->colours, 1u);
}

TEST_F(ApplicationGui, CommandRoundTripsAndRejections) {
    struct Case {
        std::string call;
        Json answer;
    } cases[] = {
        {"__KORVA__.invoke('ping', {})", {{"ok", "pong"}}},
        {"__KORVA__.invoke('ping')", {{"ok", "pong"}}},
        {"__KORVA__.invoke('double', {n: 21})", {{"ok", 42.0}}},
        {"__KORVA__.invoke('double', {})", {{"err", "invalid args `n` for command `double`: missing required key"}}},
        {"__KORVA__.invoke('fail', {})", {{"err", "Service busy with another operation"}}},
        {"__KORVA__.invoke('nope', {})", {{"err", "Command nope not found"}}},
        {"__KORVA__.invoke(7, {})", {{"err", "invalid call: the name must be a string"}}},
        {"__KORVA__.invoke('ping', 5)", {{"err", "invalid call: the arguments must be an object"}}},
        {"__KORVA__.invoke('ping', {big: 'x'.repeat(2 * 1024 * 1024)})", {{"err", "the call's payload is too large"}}},
        {"__KORVA__.call('window.show', {})", {{"err", "operation window.show is not allowed in window main"}}},
        {"__KORVA__.call('notification.notify', {})", {{"err", "notification.notify is not available"}}},
        {"__KORVA__.call('app.name', {})", {{"ok", "Korva Hub"}}},
        {"__KORVA__.call('app.version', {})", {{"ok", "1.7.0"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke("main", c.call), c.answer) << c.call;
}

TEST_F(ApplicationGui, AnswersReachThePageWithTheirMembersInTheOrderWritten) {
    const auto seen = js("main", R"(
      const order = (v) => Array.isArray(v) ? v.map(order)
                         : v && typeof v === "object" ? Object.keys(v).map((k) => [k, order(v[k])]) : null;
      const seen = [];
      for (let i = 0; i < 10; ++i) seen.push(order(await window.__KORVA__.invoke("ordered", {})));
      return seen;)");
    ASSERT_TRUE(seen.is_array()) << seen;
    ASSERT_EQ(seen.size(), 10u);
    for (const auto& one : seen) EXPECT_EQ(one, order_of(ordered_answer()));
    EXPECT_EQ(hub_test::content(invoke("main", "__KORVA__.invoke('ordered', {})")),
              hub_test::content(Json({{"ok", ordered_answer()}})));
}

TEST_F(ApplicationGui, PageScriptsRunInEveryPageAfterTheBridge) {
    for (const auto* label : {"main", "logs", "overlay", "pie"})
        EXPECT_EQ(js(label, "return window.__hubScripts;"), Json({"object", "second"})) << label;
}

TEST_F(ApplicationGui, AFacilityOfTheHubAnswersPagesTheGrantsAdmit) {
    facility_calls.clear();
    EXPECT_EQ(invoke("logs", "__KORVA__.call('crash.breadcrumb', {message: 'opened'})"), Json({{"ok", "noted"}}));
    EXPECT_EQ(invoke("main", "__KORVA__.call('crash.breadcrumb', {})"),
              Json({{"err", "crash.breadcrumb needs a message"}}));
    // Granted but not added: still unavailable.
    EXPECT_EQ(invoke("main", "__KORVA__.call('crash.envelope', {})"), Json({{"err", "crash.envelope is not available"}}));
    ASSERT_EQ(facility_calls.size(), 1u);
    EXPECT_EQ(facility_calls[0], Json({{"label", "logs"}, {"args", {{"message", "opened"}}}}));
    auto c = *app->window_config("main");
    c.label = "main-3";
    c.visible = false;
    ASSERT_TRUE(app->create_window(c));
    ASSERT_TRUE(pump_until([] { return js("main-3", "return !!window.__KORVA__;") == Json(true); }));
    EXPECT_EQ(invoke("main-3", "__KORVA__.call('crash.breadcrumb', {message: 'x'})"),
              Json({{"err", "operation crash.breadcrumb is not allowed in window main-3"}}));
    ASSERT_TRUE(app->close("main-3"));
    EXPECT_EQ(facility_calls.size(), 1u);
}

TEST_F(ApplicationGui, EventsReachEveryWindowInOrderHiddenOnesToo) {
    for (int i = 1; i <= 3; ++i) app->emit("hub-test", {{"n", i}, {"text", "</script>\"'"}});
    EXPECT_EQ(invoke("pie", "__KORVA__.event.emitTo('overlay', 'hub-test', {n: 4})"), Json({{"ok", nullptr}}));
    for (const auto* label : {"main", "logs", "overlay", "pie"}) {
        const int want = std::string(label) == "overlay" ? 4 : 3;
        ASSERT_TRUE(pump_until([&] {
            return js(label, "return window.korvaPage.heard.filter(e => e.name === 'hub-test').length;") == Json(want);
        })) << label;
        const auto heard = js(label, "return window.korvaPage.heard.filter(e => e.name === 'hub-test').map(e => e.payload.n);");
        EXPECT_EQ(heard, want == 4 ? Json({1, 2, 3, 4}) : Json({1, 2, 3})) << label;
    }
    EXPECT_EQ(js("main", "return window.korvaPage.heard.find(e => e.name === 'hub-test').payload.text;"), Json("</script>\"'"));
}

TEST_F(ApplicationGui, AWindowOfAnotherLabelInvokesCommandsButGetsNoFacility) {
    auto c = *app->window_config("main");
    c.label = "main-2";
    c.visible = false;
    ASSERT_TRUE(app->create_window(c));
    ASSERT_TRUE(pump_until([] { return js("main-2", "return !!window.__KORVA__;") == Json(true); }));
    EXPECT_EQ(invoke("main-2", "__KORVA__.invoke('ping', {})"), Json({{"ok", "pong"}}));
    EXPECT_EQ(invoke("main-2", "__KORVA__.call('app.name', {})"),
              Json({{"err", "operation app.name is not allowed in window main-2"}}));
    ASSERT_TRUE(app->close("main-2"));
    EXPECT_FALSE(app->has_window("main-2"));
}

TEST_F(ApplicationGui, ForeignFramesGetNoAnswerAndTopLevelNavigationThereIsRefused) {
    LoopbackPage page(R"(<script>
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korva;
      const report = (r) => parent.postMessage(r, "*");
      if (!h) report("no channel");
      else h.postMessage({name: "ping", args: {}}).then(v => report("answered " + v), e => report("refused"));
    </script>)");
    const int before = pings;
    const auto result = js("main", R"(
      const got = new Promise(resolve => window.addEventListener("message", e => resolve(e.data), {once: true}));
      const f = document.createElement("iframe");
      f.src = ")" + page.url() + R"(";
      document.body.appendChild(f);
      const r = await got;
      f.remove();
      return r;)");
    EXPECT_TRUE(result == Json("refused") || result == Json("no channel")) << result;
    EXPECT_EQ(pings.load(), before);

    // The refusal comes with the answer and cancels what the page is still
    // loading, so it must be over before the page fetches again.
    const int served = page.requests;
    js("main", "location.href = '" + page.url() + "'; return true;");
    ASSERT_TRUE(pump_until([&] { return page.requests > served; }));
    auto* view = view_showing(*app->url("main"));
    ASSERT_TRUE(view);
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
    // The web process may still be cancelling after the view says it is done.
    ASSERT_TRUE(pump_until([] { return js("main", "return (await fetch('/index.html')).status;") == Json(200); }));
    EXPECT_EQ(js("main", "return location.origin;"), Json("korva://localhost"));
    EXPECT_EQ(*app->url("main"), "korva://localhost/index.html");
}

TEST_F(ApplicationGui, AssetsThroughTheSchemeAndAStoreValueReadByHubCode) {
    const auto r = js("main", R"(
      const res = await fetch("/windows/logs/");
      const text = await res.text();
      return {status: res.status, type: res.headers.get("content-type"),
              origin: res.headers.get("access-control-allow-origin"), logs: text.includes("/assets/logs.js")};)");
    EXPECT_EQ(hub_test::content(r), hub_test::content(Json({{"status", 200}, {"type", "text/html"}, {"origin", "korva://localhost"}, {"logs", true}})));

    EXPECT_EQ(invoke("main", "__KORVA__.call('store.set', {path: 'settings.json', key: 'autoStart', value: false})"), Json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("logs", "__KORVA__.call('store.save', {path: 'settings.json'})"), Json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("main", "__KORVA__.call('store.set', {path: '../x', key: 'k', value: 1})"),
              Json({{"err", "invalid store name `../x`"}}));
    const auto store = app->stores().get("settings.json");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get("autoStart"), Json(false));
    EXPECT_TRUE(std::filesystem::exists(data->path() / "settings.json"));
}

TEST_F(ApplicationGui, SizePositionMonitorsPositionerAndDestroyListener) {
    auto c = *app->window_config("pie");
    c.label = "probe";
    c.visible = false;
    ASSERT_TRUE(app->create_window(c));
    EXPECT_FALSE(app->create_window(c));
    ASSERT_TRUE(app->set_size("probe", 300, 200));
    ASSERT_TRUE(app->show("probe"));
    EXPECT_TRUE(pump_until([] { return *app->outer_size("probe") == Size(300, 200); })) << app->outer_size("probe")->first;
    ASSERT_TRUE(app->set_position("probe", 100, 50));
    EXPECT_TRUE(pump_until([] { return *app->outer_position("probe") == Point(100, 50); }));

    const auto all = app->monitors();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::pair(all[0].width, all[0].height), std::pair(1280, 1024));
    EXPECT_EQ(all[0].is_primary, app->primary_monitor()->is_primary);
    ASSERT_TRUE(app->current_monitor("probe"));
    EXPECT_EQ(app->current_monitor("probe")->width, 1280);
    EXPECT_TRUE(app->monitor_at(1279, 1023));
    EXPECT_FALSE(app->monitor_at(1280, 0));
    EXPECT_FALSE(app->current_monitor("nothing"));

    ASSERT_TRUE(app->move_to("probe", Place::BottomRight));
    EXPECT_TRUE(pump_until([] { return *app->outer_position("probe") == Point(980, 824); }));
    ASSERT_TRUE(app->move_to("probe", Place::Center));
    EXPECT_TRUE(pump_until([] { return *app->outer_position("probe") == Point(490, 412); }));

    // From another thread the calls are carried out on the main thread.
    std::optional<Expected<Size>> from_task;
    std::thread t([&] { from_task = app->outer_size("probe"); });
    EXPECT_TRUE(pump_until([&] { return from_task.has_value(); }));
    t.join();
    EXPECT_EQ(**from_task, Size(300, 200));

    int destroyed = 0;
    EXPECT_FALSE(app->on_window_destroyed("nothing", [] {}));
    ASSERT_TRUE(app->on_window_destroyed("probe", [&] { ++destroyed; }));
    ASSERT_TRUE(app->close("probe"));
    EXPECT_EQ(destroyed, 1);
    // One-shot: a new window of the label has no listener.
    ASSERT_TRUE(app->create_window(c));
    ASSERT_TRUE(app->close("probe"));
    EXPECT_EQ(destroyed, 1);
}
