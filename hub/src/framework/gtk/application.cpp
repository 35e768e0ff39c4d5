// The GTK 3 and WebKitGTK 4.1 side of the application framework. Its files
// are the only ones of the hub that include their headers.
#include "framework/application.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <type_traits>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/asset_resolver.hpp"
#include "framework/gtk/bridge_script.hpp"
#include "framework/gtk/window_visual.hpp"
#include "service/json_text.hpp"

namespace device_manager::framework {

namespace {

constexpr std::size_t max_message_bytes = 1024 * 1024;

std::string random_token() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 32; ++i) t.push_back(hex[rd() % 16]);
    return t;
}

template <class F>
GCallback to_callback(F f) {
    return reinterpret_cast<GCallback>(f);
}

std::string page_url(const std::string& path) { return std::string(page_origin) + "/" + path; }

bool is_page_uri(const char* uri) {
    if (!uri) return false;
    const std::string_view u(uri);
    const auto origin = std::string(page_origin);
    return u == origin || u.starts_with(origin + "/");
}

// libayatana-appindicator3, loaded at run time.
struct Indicator {
    void* lib = nullptr;
    void* (*app_new)(const char*, const char*, int) = nullptr;
    void (*set_status)(void*, int) = nullptr;
    void (*set_menu)(void*, GtkMenu*) = nullptr;
    void (*set_icon_theme_path)(void*, const char*) = nullptr;
    void (*set_icon_full)(void*, const char*, const char*) = nullptr;
    void (*set_title)(void*, const char*) = nullptr;

    std::string load() {
        for (const char* name : {"libayatana-appindicator3.so.1", "libayatana-appindicator3.so"}) {
            lib = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
            if (lib) break;
        }
        if (!lib) return std::string("libayatana-appindicator3 not found: ") + ::dlerror();
        app_new = reinterpret_cast<decltype(app_new)>(::dlsym(lib, "app_indicator_new"));
        set_status = reinterpret_cast<decltype(set_status)>(::dlsym(lib, "app_indicator_set_status"));
        set_menu = reinterpret_cast<decltype(set_menu)>(::dlsym(lib, "app_indicator_set_menu"));
        set_icon_theme_path =
            reinterpret_cast<decltype(set_icon_theme_path)>(::dlsym(lib, "app_indicator_set_icon_theme_path"));
        set_icon_full = reinterpret_cast<decltype(set_icon_full)>(::dlsym(lib, "app_indicator_set_icon_full"));
        set_title = reinterpret_cast<decltype(set_title)>(::dlsym(lib, "app_indicator_set_title"));
        if (!app_new || !set_status || !set_menu || !set_icon_theme_path || !set_icon_full || !set_title)
            return "libayatana-appindicator3 lacks an entry point";
        return {};
    }
};

}  // namespace

namespace {
// The scheme is registered once per process on the default web context.
std::atomic<Application::Impl*> scheme_owner{nullptr};
}  // namespace

struct Window {
    std::string label;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    LoadHook on_loaded;
};

struct Application::Impl {
    Application* self = nullptr;
    AppSettings settings;
    ManagedState state;
    Runtime runtime;
    Commands commands;
    Stores stores;
    std::string token = random_token();
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::function<Done(Application&)> setup;
    std::function<void(Application&, RunEvent&)> run_event;
    std::multimap<std::string, std::function<void(const Json&, const std::string&)>> listeners;
    std::map<std::string, Facility, std::less<>> facilities;
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    bool exiting = false;
    std::set<std::string> picks;
    std::thread::id main_id = std::this_thread::get_id();
    std::atomic<bool> closing{false};
    std::multimap<std::string, std::function<void()>, std::less<>> destroyed_listeners;

    // Opened with the window loop, before setup: the trigger sources register on it.
    std::unique_ptr<X11Shortcuts> shortcuts;

    Indicator indicator;
    GDBusConnection* tray_bus = nullptr;
    void* tray = nullptr;
    GtkWidget* tray_menu = nullptr;
    TrayConfig tray_config;

    explicit Impl(AppSettings s)
        : settings(std::move(s)), runtime(settings.runtime_threads), commands(runtime), stores(settings.data_dir) {}

    void log(LogLevel level, std::string_view message) {
        if (settings.log) settings.log->write(level, "device_manager::framework", message);
    }

    Window* find(std::string_view label) const {
        const auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    void fire(RunEvent& e) {
        if (run_event) run_event(*self, e);
    }

    void exit_requested(std::optional<int> code) {
        if (exiting) return;
        RunEvent e{RunEvent::Kind::ExitRequested, code, {}};
        fire(e);
        if (e.prevented) return;
        exiting = true;
        exit_code = code.value_or(0);
        RunEvent x{RunEvent::Kind::Exit, {}, {}};
        fire(x);
        if (loop) g_main_loop_quit(loop);
    }

    // ---- pages -------------------------------------------------------------

    void call_page(Window& w, const std::string& event, const std::string& payload_text) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
        webkit_web_view_call_async_javascript_function(
            w.view, "if (window.__KORVA_DISPATCH__) window.__KORVA_DISPATCH__(name, payload);", -1,
            g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void emit(const std::string* only, const std::string& event, const Json& payload, const std::string& from) {
        std::string text;
        json::write_value(text, payload);
        for (auto& [label, w] : windows)
            if (!only || label == *only) call_page(*w, event, text);
        if (!only) {
            const auto range = listeners.equal_range(event);
            for (auto it = range.first; it != range.second; ++it) it->second(payload, from);
        }
    }

    static void on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Window* w);
    void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void facility(Window& w, const std::string& op, const Json& args, Reply reply);

    // ---- asset scheme ------------------------------------------------------

    static void on_scheme(WebKitURISchemeRequest* request, gpointer data);

    Done create_window(const WindowConfig& c, LoadHook on_loaded = {});
    GtkWidget* build_tray_menu(const std::vector<TrayItem>& items);
    void post_main_job(std::function<void()> job) { runtime.main().post(std::move(job)); }

    // Runs `f` on the main thread and answers its result; a caller on another
    // thread waits, and gets the empty or failure value once the application
    // is closing (its job may never run).
    template <class F>
    std::invoke_result_t<F&> on_main(F&& f) {
        using R = std::invoke_result_t<F&>;
        if (std::this_thread::get_id() == main_id) return f();
        auto done = std::make_shared<std::promise<R>>();
        auto answer = done->get_future();
        post_main_job([done, &f] { done->set_value(f()); });
        while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (closing) return closed_value<R>();
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return closed_value<R>();
        }
    }
    template <class R>
    static R closed_value() {
        if constexpr (requires { R::failure(std::string()); }) return R::failure("the application is closing");
        else return R{};
    }
};

namespace {

// `ctx` is the context of the page's message, whose value we answer in: the
// text of the answer, which the page's bridge parses, so that its members
// arrive in the order they were written.
void answer_page(WebKitScriptMessageReply* reply, JSCContext* ctx, Answer answer) {
    if (answer) {
        std::string text;
        json::write_value(text, *answer);
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
}

}  // namespace

void Application::Impl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   Window* w) {
    auto* app = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "korva-app"));
    webkit_script_message_reply_ref(reply);
    app->handle_message(*w, value, reply);
}

void Application::Impl::handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* raw) {
    // Answered on the main thread, exactly once.
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Reply reply([this, raw, ctx](Answer a) {
        post_main_job([raw, ctx, a = std::move(a)]() mutable { answer_page(raw, ctx, std::move(a)); });
    });
    const bool local = is_page_uri(webkit_web_view_get_uri(w.view));
    char* text = jsc_value_to_json(value, 0);
    const std::string message = text ? text : "";
    g_free(text);
    if (message.size() > max_message_bytes) return reply(Answer::failure("the call's payload is too large"));
    auto parsed = json::parse_value(message);
    if (!parsed || !parsed->is_object()) return reply(Answer::failure("invalid call"));
    const auto& m = *parsed;
    // Only our own script in a page of ours knows the token.
    const auto tok = m.find("token");
    if (!local || tok == m.end() || !tok->is_string() || tok->get<std::string>() != token)
        return reply(Answer::failure("calls are only accepted from the hub's own pages"));
    const auto name = m.find("name");
    if (name == m.end() || !name->is_string()) return reply(Answer::failure("invalid call: the name must be a string"));
    Json args = Json::object();
    if (const auto a = m.find("args"); a != m.end()) {
        if (!a->is_object()) return reply(Answer::failure("invalid call: the arguments must be an object"));
        args = *a;
    }
    const auto kind = m.value("kind", std::string("command"));
    if (kind == "facility") return facility(w, name->get<std::string>(), args, reply);
    Invocation inv{name->get<std::string>(), std::move(args), w.label, w.label};
    const auto n = inv.name;
    if (!commands.dispatch(std::move(inv), reply)) reply(Answer::failure(not_found(n)));
}

void Application::Impl::on_scheme(WebKitURISchemeRequest* request, gpointer) {
    auto* app = scheme_owner.load();
    if (!app) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const auto origin = std::string(page_origin);
    if (uri != origin && !uri.starts_with(origin + "/")) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    g_object_ref(request);
    std::string path = uri.substr(origin.size());
    // Decoding runs on the runtime, the answer on the main thread.
    app->runtime.post([app, request, path = std::move(path)] {
        auto r = std::make_shared<AssetResponse>(resolve_asset(app->settings.assets, path));
        app->post_main_job([request, r] {
            auto* body = new std::string(std::move(r->body));
            GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                       [](gpointer p) { delete static_cast<std::string*>(p); }, body);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
            webkit_uri_scheme_response_set_status(resp, r->status, nullptr);
            webkit_uri_scheme_response_set_content_type(resp, r->mime.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(page_origin).c_str());
            soup_message_headers_append(headers, "Content-Type", r->mime.c_str());
            webkit_uri_scheme_response_set_http_headers(resp, headers);
            webkit_uri_scheme_request_finish_with_response(request, resp);
            g_object_unref(resp);
            g_object_unref(stream);
            g_bytes_unref(bytes);
            g_object_unref(request);
        });
    });
}

// ---- facilities --------------------------------------------------------------

void Application::Impl::facility(Window& w, const std::string& op, const Json& args, Reply reply) {
    if (!settings.permissions.admits(op, w.label, w.label, true))
        return reply(Answer::failure("operation " + op + " is not allowed in window " + w.label));
    if (const auto own = facilities.find(op); own != facilities.end()) return reply(own->second(args, w.label));
    const Args a(op, args);
    const auto str = [&](const char* key) { return a.get<std::string>(key); };
    const auto target = [&]() -> std::string {
        const auto l = a.optional<std::string>("label");
        return l && *l ? **l : w.label;
    };
    const auto done = [&](Done d) { reply(d ? Answer(Json()) : Answer::failure(d.error())); };

    // events
    if (op == "event.listen" || op == "event.unlisten") return reply(Json());
    if (op == "event.emit" || op == "event.emit_to") {
        const auto ev = str("event");
        if (!ev) return reply(Answer::failure(ev.error()));
        std::optional<std::string> target;
        if (op == "event.emit_to") {
            const auto to = str("target");
            if (!to) return reply(Answer::failure(to.error()));
            target = *to;
        }
        // Through the main queue, behind whatever the hub emitted before:
        // the hub's own emits wait there at idle priority, and a page's
        // message must not overtake them.
        post_main_job([this, target = std::move(target), ev = *ev, payload = args.value("payload", Json()),
                       from = w.label] { emit(target ? &*target : nullptr, ev, payload, from); });
        return reply(Json());
    }
    // application facts
    if (op == "app.name") return reply(Json(settings.info.name));
    if (op == "app.version") return reply(Json(settings.info.version));
    if (op == "app.identifier") return reply(Json(settings.info.identifier));
    if (op == "app.framework_version")
        return reply(Json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                          "." + std::to_string(webkit_get_micro_version())));
    if (op == "app.bundle_type") return reply(Json());
    if (op == "app.supports_multiple_windows") return reply(Json(true));
    if (op == "app.register_listener" || op == "app.remove_listener") return reply(Json());
    if (op == "app.set_theme") {
        const auto theme = a.optional<std::string>("theme");
        if (!theme) return reply(Answer::failure(theme.error()));
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     *theme && **theme == "dark" ? TRUE : FALSE, nullptr);
        return reply(Json());
    }
    // window queries and the two window actions
    if (op == "window.get_all_windows") return reply(Json(self->window_labels()));
    if (op.starts_with("window.")) {
        const auto label = target();
        const auto* t = find(label);
        if (!t) return reply(Answer::failure("window " + label + " not found"));
        const auto& c = t->config;
        const auto flag = [&](bool v) { reply(Json(v)); };
        if (op == "window.title") {
            auto r = self->title(label);
            return reply(r ? Answer(Json(*r)) : Answer::failure(r.error()));
        }
        if (op == "window.is_visible") return flag(gtk_widget_get_visible(t->window));
        if (op == "window.is_focused") return flag(gtk_window_is_active(GTK_WINDOW(t->window)));
        if (op == "window.is_resizable") return flag(gtk_window_get_resizable(GTK_WINDOW(t->window)));
        if (op == "window.is_decorated") return flag(gtk_window_get_decorated(GTK_WINDOW(t->window)));
        if (op == "window.is_closable") return flag(gtk_window_get_deletable(GTK_WINDOW(t->window)));
        if (op == "window.is_always_on_top") return flag(c.always_on_top);
        if (op == "window.is_maximizable") return flag(c.maximizable);
        if (op == "window.is_minimizable") return flag(c.minimizable);
        if (op == "window.is_enabled") return flag(gtk_widget_get_sensitive(t->window));
        if (op == "window.is_maximized") return flag(gtk_window_is_maximized(GTK_WINDOW(t->window)));
        if (op == "window.is_minimized") {
            GdkWindow* g = gtk_widget_get_window(t->window);
            return flag(g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED));
        }
        if (op == "window.is_fullscreen") {
            GdkWindow* g = gtk_widget_get_window(t->window);
            return flag(g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN));
        }
        if (op == "window.scale_factor") return reply(Json(gtk_widget_get_scale_factor(t->window)));
        if (op == "window.inner_size" || op == "window.outer_size") {
            auto r = self->inner_size(label);
            return reply(r ? Answer(Json{{"width", r->first}, {"height", r->second}}) : Answer::failure(r.error()));
        }
        if (op == "window.inner_position" || op == "window.outer_position") {
            auto r = self->outer_position(label);
            return reply(r ? Answer(Json{{"x", r->first}, {"y", r->second}}) : Answer::failure(r.error()));
        }
        const auto monitor_json = [](const MonitorInfo& m) {
            return Json{{"name", m.name ? Json(*m.name) : Json()}, {"position", {{"x", m.x}, {"y", m.y}}},
                        {"size", {{"width", m.width}, {"height", m.height}}}, {"scaleFactor", m.scale_factor}};
        };
        if (op == "window.available_monitors") {
            Json all = Json::array();
            for (const auto& m : self->monitors()) all.push_back(monitor_json(m));
            return reply(all);
        }
        if (op == "window.primary_monitor" || op == "window.current_monitor") {
            const auto m = self->primary_monitor();
            return reply(m ? monitor_json(*m) : Json());
        }
        if (op == "window.cursor_position") {
            const auto p = self->cursor_position();
            return reply(p ? Json{{"x", p->first}, {"y", p->second}} : Json());
        }
        if (op == "window.close") return done(self->close(label));
        if (op == "window.set_title") {
            const auto t2 = str("title");
            if (!t2) return reply(Answer::failure(t2.error()));
            return done(self->set_title(label, *t2));
        }
        if (op == "window.theme") return reply(Json("light"));
    }
    // stores
    if (op.starts_with("store.")) {
        const auto path = str("path");
        if (!path) return reply(Answer::failure(path.error()));
        auto st = stores.load(*path);
        if (!st) return reply(Answer::failure(st.error()));
        auto& store = **st;
        const auto key = [&] { return str("key"); };
        if (op == "store.load" || op == "store.get_store") return reply(Json(*path));
        if (op == "store.get") {
            const auto k = key();
            if (!k) return reply(Answer::failure(k.error()));
            return reply(store.get(*k).value_or(Json()));
        }
        if (op == "store.set") {
            const auto k = key();
            if (!k) return reply(Answer::failure(k.error()));
            store.set(*k, args.value("value", Json()));
            return reply(Json());
        }
        if (op == "store.has" || op == "store.delete") {
            const auto k = key();
            if (!k) return reply(Answer::failure(k.error()));
            return reply(Json(op == "store.has" ? store.has(*k) : store.erase(*k)));
        }
        if (op == "store.clear" || op == "store.reset") {
            store.clear();
            return reply(Json());
        }
        if (op == "store.keys") return reply(Json(store.keys()));
        if (op == "store.values") return reply(Json(store.values()));
        if (op == "store.entries") {
            Json pairs = Json::array();
            for (const auto& [k, v] : store.entries().items()) pairs.push_back(Json::array({k, v}));
            return reply(pairs);
        }
        if (op == "store.length") return reply(Json(store.length()));
        if (op == "store.reload") return done(store.reload());
        if (op == "store.save") return done(store.save());
    }
    // the log bridge
    if (op == "log.log") {
        const auto message = str("message");
        if (!message) return reply(Answer::failure(message.error()));
        const auto level = args.value("level", std::string("info"));
        const auto lvl = level == "error" ? LogLevel::Error
                         : level == "warn" ? LogLevel::Warn
                         : level == "debug" ? LogLevel::Debug
                         : level == "trace" ? LogLevel::Trace
                                            : LogLevel::Info;
        if (settings.log) settings.log->write(lvl, "webview:" + w.label, *message);
        return reply(Json());
    }
    // dialogs
    if (op == "dialog.message") {
        const auto message = str("message");
        if (!message) return reply(Answer::failure(message.error()));
        self->message_dialog(args.value("title", settings.info.name), *message, args.value("kind", std::string("info")),
                             args.value("okCancel", false), [reply](bool ok) { reply(Json(ok)); });
        return;
    }
    if (op == "dialog.open" || op == "dialog.save") {
        std::vector<DialogFilter> filters;
        if (const auto f = args.find("filters"); f != args.end() && f->is_array())
            for (const auto& e : *f)
                if (e.is_object())
                    filters.push_back({e.value("name", std::string()), e.value("extensions", std::vector<std::string>{})});
        const bool save = op == "dialog.save";
        const bool multiple = args.value("multiple", false);
        self->file_dialog(save, args.value("directory", false), multiple, args.value("title", std::string()),
                          std::move(filters), [reply, multiple, save](std::optional<std::vector<std::string>> paths) {
                              if (!paths || paths->empty()) return reply(Json());
                              if (save || !multiple) return reply(Json(paths->front()));
                              reply(Json(*paths));
                          });
        return;
    }
    if (op.starts_with("autostart.") && settings.autostart) {
        if (op == "autostart.enable") return done(settings.autostart->enable());
        if (op == "autostart.disable") return done(settings.autostart->disable());
        if (op == "autostart.is_enabled") {
            const auto on = settings.autostart->is_enabled();
            return reply(on ? Answer(Json(*on)) : Answer::failure(on.error()));
        }
    }
    reply(Answer::failure(op + " is not available"));
}

// ---- Application -------------------------------------------------------------

Application::Application(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) { _impl->self = this; }

Expected<std::unique_ptr<Application>> Application::create(AppSettings settings) {
    using R = Expected<std::unique_ptr<Application>>;
    // The tray host and the window manager know the program by these.
    if (!g_get_prgname()) g_set_prgname(settings.info.identifier.c_str());
    g_set_application_name(settings.info.name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return R::failure("cannot open a display");
    auto app = std::unique_ptr<Application>(new Application(std::make_unique<Impl>(std::move(settings))));
    auto* impl = app->_impl.get();
    WebKitWebContext* ctx = webkit_web_context_get_default();
    static bool registered = false;
    if (!registered) {
        webkit_web_context_register_uri_scheme(ctx, std::string(page_scheme).c_str(), &Impl::on_scheme, nullptr, nullptr);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(page_scheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(page_scheme).c_str());
        registered = true;
    }
    scheme_owner = impl;
    impl->runtime.main().set_waker([impl] {
        g_idle_add(
            [](gpointer p) -> gboolean {
                static_cast<Impl*>(p)->runtime.main().run_pending();
                return G_SOURCE_REMOVE;
            },
            impl);
    });
    return app;
}

Application::~Application() {
    _impl->closing = true;
    Impl* expected = _impl.get();
    scheme_owner.compare_exchange_strong(expected, nullptr);
    _impl->runtime.main().set_waker({});
    _impl->runtime.stop();
    while (g_idle_remove_by_data(_impl.get())) {
    }
    for (auto& [label, w] : _impl->windows) {
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        gtk_widget_destroy(w->window);
    }
    _impl->windows.clear();
    if (_impl->tray_menu) gtk_widget_destroy(_impl->tray_menu);
    if (_impl->tray_bus) g_object_unref(_impl->tray_bus);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

ManagedState& Application::state() noexcept { return _impl->state; }
Runtime& Application::runtime() noexcept { return _impl->runtime; }
Commands& Application::commands() noexcept { return _impl->commands; }
Stores& Application::stores() noexcept { return _impl->stores; }
Expected<std::filesystem::path> Application::app_data_dir() const { return _impl->settings.data_dir; }
Expected<std::filesystem::path> Application::resource_dir() const { return executable_dir(); }
const Autostart* Application::autostart() const { return _impl->settings.autostart ? &*_impl->settings.autostart : nullptr; }
const AppInfo& Application::info() const noexcept { return _impl->settings.info; }
GlobalShortcuts* Application::global_shortcuts() { return _impl->shortcuts.get(); }

void Application::on_setup(std::function<Done(Application&)> setup) { _impl->setup = std::move(setup); }
void Application::on_run_event(std::function<void(Application&, RunEvent&)> h) { _impl->run_event = std::move(h); }
void Application::listen(std::string event, std::function<void(const Json&, const std::string&)> fn) {
    _impl->listeners.emplace(std::move(event), std::move(fn));
}
void Application::post_main(std::function<void()> job) { _impl->post_main_job(std::move(job)); }
void Application::add_facility(std::string op, Facility handler) { _impl->facilities[std::move(op)] = std::move(handler); }

std::optional<WindowConfig> Application::window_row(std::string_view label) const {
    for (const auto& w : _impl->settings.windows)
        if (w.label == label) return w;
    return std::nullopt;
}
void Application::request_exit(int code) {
    _impl->post_main_job([this, code] { _impl->exit_requested(code); });
}

int Application::run() {
    auto* impl = _impl.get();
    impl->loop = g_main_loop_new(nullptr, FALSE);
    const auto on_signal = +[](gpointer p) -> gboolean {
        static_cast<Application*>(p)->request_exit(0);
        return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, on_signal, this);
    const guint intr = g_unix_signal_add(SIGINT, on_signal, this);
    for (const auto& w : impl->settings.windows)
        if (w.create)
            if (auto r = create_window(w); !r) impl->log(LogLevel::Error, "Failed to build window: " + r.error());
    if (auto opened = X11Shortcuts::open([this](std::function<void()> job) { post_main(std::move(job)); }))
        impl->shortcuts = std::move(*opened);
    else
        impl->log(LogLevel::Info, "global shortcuts unavailable: " + opened.error());
    if (impl->setup) {
        if (auto r = impl->setup(*this); !r) {
            impl->log(LogLevel::Error, "setup failed: " + r.error());
            g_source_remove(term);
            g_source_remove(intr);
            g_main_loop_unref(impl->loop);
            impl->loop = nullptr;
            return 1;
        }
    }
    impl->runtime.main().run_pending();
    if (!impl->exiting) g_main_loop_run(impl->loop);
    g_source_remove(term);
    g_source_remove(intr);
    g_main_loop_unref(impl->loop);
    impl->loop = nullptr;
    return impl->exit_code;
}

Done Application::create_window(const WindowConfig& c) {
    return _impl->on_main([&] { return _impl->create_window(c); });
}
Done Application::create_window(const WindowConfig& c, LoadHook on_loaded) {
    return _impl->on_main([&] { return _impl->create_window(c, std::move(on_loaded)); });
}

Done Application::Impl::create_window(const WindowConfig& c, LoadHook on_loaded) {
    auto* impl = this;
    if (impl->find(c.label)) return Done::failure("a window labelled " + c.label + " already exists");
    auto w = std::make_unique<Window>();
    w->label = c.label;
    w->config = c;
    w->on_loaded = std::move(on_loaded);
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, c.title ? c.title->c_str() : impl->settings.info.name.c_str());
    gtk_window_set_default_size(win, static_cast<int>(c.width), static_cast<int>(c.height));
    if (c.min_width || c.min_height) {
        GdkGeometry g{};
        g.min_width = static_cast<int>(c.min_width.value_or(0));
        g.min_height = static_cast<int>(c.min_height.value_or(0));
        gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(win, c.resizable);
    gtk_window_set_decorated(win, c.decorations);
    gtk_window_set_deletable(win, c.closable);
    gtk_window_set_keep_above(win, c.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, c.skip_taskbar);
    gtk_window_set_focus_on_map(win, c.focus);
    gtk_window_set_accept_focus(win, c.focusable);
    if (c.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (c.x && c.y) gtk_window_move(win, static_cast<int>(*c.x), static_cast<int>(*c.y));
    if (c.maximized) gtk_window_maximize(win);
    if (c.fullscreen) gtk_window_fullscreen(win);
    if (impl->settings.icon) {
        const auto& [size, rgba] = *impl->settings.icon;
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(size),
                                                 static_cast<int>(size), static_cast<int>(size) * 4, nullptr, nullptr);
        gtk_window_set_icon(win, pb);
        g_object_unref(pb);
    }
    choose_visual(w->window, c.transparent);

    w->content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(bridge_script(impl->token).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
    for (const auto& text : impl->settings.page_scripts) {
        WebKitUserScript* extra = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, extra);
        webkit_user_script_unref(extra);
    }
    g_signal_connect(w->content, "script-message-with-reply-received::korva", G_CALLBACK(&Impl::on_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "korva", nullptr);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, nullptr));
    g_object_unref(w->content);
    g_object_set_data(G_OBJECT(w->view), "korva-app", impl);
    if (c.transparent) keep_transparent_ground(w->window, w->view);
    // Only the embedded pages may be the top document; frames may load others.
    g_signal_connect(w->view, "decide-policy",
                     to_callback(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(d);
                             return TRUE;
                         }
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                             auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
                             WebKitURIRequest* req = webkit_response_policy_decision_get_request(r);
                             if (webkit_response_policy_decision_is_main_frame_main_resource(r) &&
                                 !is_page_uri(webkit_uri_request_get_uri(req))) {
                                 webkit_policy_decision_ignore(d);
                                 return TRUE;
                             }
                         }
                         return FALSE;
                     }),
                     nullptr);
    if (w->on_loaded)
        g_signal_connect(w->view, "load-changed", to_callback(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer p) {
                             if (event != WEBKIT_LOAD_FINISHED) return;
                             const char* uri = webkit_web_view_get_uri(v);
                             static_cast<Window*>(p)->on_loaded(uri ? uri : "");
                         }),
                         w.get());
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    auto* raw = w.get();
    g_signal_connect(w->window, "delete-event", to_callback(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         auto* win = static_cast<Window*>(p);
                         auto* app = static_cast<Impl*>(g_object_get_data(G_OBJECT(win->view), "korva-app"));
                         RunEvent e{RunEvent::Kind::WindowCloseRequested, {}, win->label};
                         app->fire(e);
                         return e.prevented ? TRUE : FALSE;
                     }),
                     raw);
    g_signal_connect(w->window, "destroy", to_callback(+[](GtkWidget*, gpointer p) {
                         auto* win = static_cast<Window*>(p);
                         auto* app = static_cast<Impl*>(g_object_get_data(G_OBJECT(win->view), "korva-app"));
                         const std::string label = win->label;
                         auto node = app->windows.extract(label);
                         RunEvent e{RunEvent::Kind::WindowDestroyed, {}, label};
                         app->fire(e);
                         std::vector<std::function<void()>> once;
                         for (auto it = app->destroyed_listeners.find(label);
                              it != app->destroyed_listeners.end() && it->first == label;
                              it = app->destroyed_listeners.erase(it))
                             once.push_back(std::move(it->second));
                         for (auto& fn : once) fn();
                         if (app->windows.empty()) app->exit_requested(std::nullopt);
                         // `node` owns the record until here.
                     }),
                     raw);
    webkit_web_view_load_uri(w->view, page_url(c.url).c_str());
    if (c.visible) gtk_widget_show(w->window);
    impl->windows.emplace(c.label, std::move(w));
    return std::monostate{};
}

namespace {

Done no_window(std::string_view label) { return Done::failure("window " + std::string(label) + " not found"); }

}  // namespace

bool Application::has_window(std::string_view label) const {
    return _impl->on_main([&] { return _impl->find(label) != nullptr; });
}

std::vector<std::string> Application::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [l, w] : _impl->windows) out.push_back(l);
    return out;
}

const WindowConfig* Application::window_config(std::string_view label) const {
    const auto* w = _impl->find(label);
    return w ? &w->config : nullptr;
}

namespace {

// Runs `f` with the window of `label` on the main thread; `R` failure without one.
template <class R, class F>
R with_window(Application::Impl& impl, std::string_view label, F&& f) {
    return impl.on_main([&]() -> R {
        auto* w = impl.find(label);
        if (!w) return R::failure(no_window(label).error());
        return f(*w);
    });
}

int scale_of(GtkWidget* w) { return gtk_widget_get_scale_factor(w); }

MonitorInfo monitor_info(GdkMonitor* m) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    const int s = gdk_monitor_get_scale_factor(m);
    MonitorInfo info{std::nullopt, r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s), false};
    if (const char* model = gdk_monitor_get_model(m)) info.name = model;
    GdkDisplay* d = gdk_monitor_get_display(m);
    info.is_primary = d && gdk_display_get_primary_monitor(d) == m;
    return info;
}

std::vector<MonitorInfo> all_monitors() {
    std::vector<MonitorInfo> out;
    GdkDisplay* d = gdk_display_get_default();
    for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i)
        out.push_back(monitor_info(gdk_display_get_monitor(d, i)));
    return out;
}

std::optional<MonitorInfo> containing(int x, int y) {
    for (const auto& m : all_monitors())
        if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m;
    return std::nullopt;
}

Expected<Size> outer_size_of(Window& w) {
    const int s = scale_of(w.window);
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (gw && gtk_widget_get_mapped(w.window)) {
        GdkRectangle r{};
        gdk_window_get_frame_extents(gw, &r);
        return Size{r.width * s, r.height * s};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return Size{width * s, height * s};
}

Expected<Point> outer_position_of(Window& w) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    const int s = scale_of(w.window);
    return Point{x * s, y * s};
}

Expected<MonitorInfo> monitor_of(Window& w) {
    GdkDisplay* d = gdk_display_get_default();
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (d && gw && gtk_widget_get_realized(w.window))
        if (GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw)) return monitor_info(m);
    // Not realised yet: the monitor under its position.
    const auto [x, y] = *outer_position_of(w);
    if (auto m = containing(x, y)) return *m;
    return Expected<MonitorInfo>::failure("window " + w.label + " is on no monitor");
}

Done move_window(Window& w, int x, int y) {
    const int s = scale_of(w.window);
    gtk_window_move(GTK_WINDOW(w.window), x / s, y / s);
    return std::monostate{};
}

}  // namespace

Done Application::show(std::string_view label) {
    return with_window<Done>(*_impl, label, [](Window& w) -> Done {
        gtk_widget_show(w.window);
        return std::monostate{};
    });
}
Done Application::hide(std::string_view label) {
    return with_window<Done>(*_impl, label, [](Window& w) -> Done {
        gtk_widget_hide(w.window);
        return std::monostate{};
    });
}
Done Application::focus(std::string_view label) {
    return with_window<Done>(*_impl, label, [](Window& w) -> Done {
        gtk_window_present(GTK_WINDOW(w.window));
        return std::monostate{};
    });
}
Done Application::unminimize(std::string_view label) {
    return with_window<Done>(*_impl, label, [](Window& w) -> Done {
        gtk_window_deiconify(GTK_WINDOW(w.window));
        return std::monostate{};
    });
}
Done Application::close(std::string_view label) {
    return with_window<Done>(*_impl, label, [&](Window& w) -> Done {
        // As the window manager's close: the close request first, then destroy.
        RunEvent e{RunEvent::Kind::WindowCloseRequested, {}, std::string(label)};
        _impl->fire(e);
        if (!e.prevented) gtk_widget_destroy(w.window);
        return std::monostate{};
    });
}
Done Application::set_title(std::string_view label, const std::string& title) {
    auto* w = _impl->find(label);
    if (!w) return no_window(label);
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return std::monostate{};
}
Expected<std::string> Application::title(std::string_view label) const {
    auto* w = _impl->find(label);
    if (!w) return Expected<std::string>::failure(no_window(label).error());
    const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
    return std::string(t ? t : "");
}
Expected<bool> Application::is_visible(std::string_view label) const {
    return with_window<Expected<bool>>(*_impl, label,
                                       [](Window& w) -> Expected<bool> { return gtk_widget_get_visible(w.window) != 0; });
}
Expected<std::pair<int, int>> Application::inner_size(std::string_view label) const {
    auto* w = _impl->find(label);
    if (!w) return Expected<std::pair<int, int>>::failure(no_window(label).error());
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    const int s = gtk_widget_get_scale_factor(w->window);
    return std::pair{width * s, height * s};
}
Done Application::set_size(std::string_view label, double width, double height) {
    return with_window<Done>(*_impl, label, [&](Window& w) -> Done {
        const int cw = static_cast<int>(std::lround(width)), ch = static_cast<int>(std::lround(height));
        w.config.width = width;
        w.config.height = height;
        gtk_window_set_default_size(GTK_WINDOW(w.window), cw, ch);
        if (!w.config.resizable) gtk_widget_set_size_request(w.window, cw, ch);
        gtk_window_resize(GTK_WINDOW(w.window), cw, ch);
        return std::monostate{};
    });
}
Expected<Size> Application::outer_size(std::string_view label) const {
    return with_window<Expected<Size>>(*_impl, label, [](Window& w) { return outer_size_of(w); });
}
Expected<Point> Application::outer_position(std::string_view label) const {
    return with_window<Expected<Point>>(*_impl, label, [](Window& w) { return outer_position_of(w); });
}
Done Application::set_position(std::string_view label, int x, int y) {
    return with_window<Done>(*_impl, label, [&](Window& w) { return move_window(w, x, y); });
}
Expected<double> Application::scale_factor(std::string_view label) const {
    return with_window<Expected<double>>(*_impl, label,
                                         [](Window& w) -> Expected<double> { return double(scale_of(w.window)); });
}
Expected<MonitorInfo> Application::current_monitor(std::string_view label) const {
    return with_window<Expected<MonitorInfo>>(*_impl, label, [](Window& w) { return monitor_of(w); });
}
Done Application::move_to(std::string_view label, Place place) {
    return with_window<Done>(*_impl, label, [&](Window& w) -> Done {
        const auto m = monitor_of(w);
        if (!m) return Done::failure(m.error());
        const auto [width, height] = *outer_size_of(w);
        if (place == Place::Center)
            return move_window(w, m->x + (m->width - width) / 2, m->y + (m->height - height) / 2);
        return move_window(w, m->x + m->width - width, m->y + m->height - height);
    });
}
Done Application::set_shape(std::string_view label, const RoundedBox& box) {
    return with_window<Done>(*_impl, label, [&](Window& w) -> Done {
        if (!w.config.transparent) return Done::failure("window " + std::string(label) + " is not transparent");
        keep_shape(w.window, box);
        return std::monostate{};
    });
}
Done Application::on_window_destroyed(std::string_view label, std::function<void()> fn) {
    return _impl->on_main([&]() -> Done {
        if (!_impl->find(label)) return no_window(label);
        _impl->destroyed_listeners.emplace(std::string(label), std::move(fn));
        return std::monostate{};
    });
}
Expected<std::string> Application::url(std::string_view label) const {
    return with_window<Expected<std::string>>(*_impl, label, [](Window& w) -> Expected<std::string> {
        const char* u = webkit_web_view_get_uri(w.view);
        return std::string(u ? u : "");
    });
}
Done Application::navigate(std::string_view label, const std::string& url) {
    return with_window<Done>(*_impl, label, [&url](Window& w) -> Done {
        webkit_web_view_load_uri(w.view, url.c_str());
        return std::monostate{};
    });
}

std::vector<MonitorInfo> Application::monitors() const {
    return _impl->on_main([] { return all_monitors(); });
}

std::optional<MonitorInfo> Application::primary_monitor() const {
    return _impl->on_main([]() -> std::optional<MonitorInfo> {
        GdkDisplay* d = gdk_display_get_default();
        GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
        if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        if (!m) return std::nullopt;
        return monitor_info(m);
    });
}

std::optional<MonitorInfo> Application::monitor_at(int x, int y) const {
    return _impl->on_main([&] { return containing(x, y); });
}

std::optional<Point> Application::cursor_position() const {
    return _impl->on_main([]() -> std::optional<Point> {
        GdkDisplay* d = gdk_display_get_default();
        GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::nullopt;
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
        const int s = root ? gdk_window_get_scale_factor(root) : 1;
        return Point{x * s, y * s};
    });
}

void Application::emit(const std::string& event, const Json& payload) {
    _impl->post_main_job([impl = _impl.get(), event, payload] { impl->emit(nullptr, event, payload, "hub"); });
}

void Application::emit_to(const std::string& label, const std::string& event, const Json& payload) {
    _impl->post_main_job([impl = _impl.get(), label, event, payload] { impl->emit(&label, event, payload, "hub"); });
}

void Application::run_script(std::string_view label, const std::string& body,
                             std::function<void(Expected<Json>)> done) {
    auto* w = _impl->find(label);
    if (!w) return done(Expected<Json>::failure(no_window(label).error()));
    auto* cb = new std::function<void(Expected<Json>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(Expected<Json>)>> cb(static_cast<std::function<void(Expected<Json>)>*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
                std::string msg = err ? err->message : "script failed";
                if (err) g_error_free(err);
                return (*cb)(Expected<Json>::failure(msg));
            }
            Json out;
            if (!jsc_value_is_undefined(v)) {
                char* text = jsc_value_to_json(v, 0);
                auto parsed = json::parse_value(text ? text : "null");
                g_free(text);
                out = parsed ? *parsed : Json();
            }
            g_object_unref(v);
            (*cb)(out);
        },
        cb);
}

void Application::snapshot(std::string_view label, std::function<void(Expected<Snapshot>)> done) {
    auto* w = _impl->find(label);
    if (!w) return done(Expected<Snapshot>::failure(no_window(label).error()));
    auto* cb = new std::function<void(Expected<Snapshot>)>(std::move(done));
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(Expected<Snapshot>)>> cb(static_cast<std::function<void(Expected<Snapshot>)>*>(p));
            GError* err = nullptr;
            cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!s) {
                std::string msg = err ? err->message : "snapshot failed";
                if (err) g_error_free(err);
                return (*cb)(Expected<Snapshot>::failure(msg));
            }
            Snapshot snap;
            cairo_surface_flush(s);
            snap.width = cairo_image_surface_get_width(s);
            snap.height = cairo_image_surface_get_height(s);
            const int stride = cairo_image_surface_get_stride(s);
            const unsigned char* data = cairo_image_surface_get_data(s);
            std::set<std::uint32_t> colours;
            for (int y = 0; data && y < snap.height && colours.size() < 64; y += 4)
                for (int x = 0; x < snap.width; x += 4) {
                    std::uint32_t px;
                    std::memcpy(&px, data + y * stride + x * 4, 4);
                    colours.insert(px);
                }
            snap.colours = colours.size();
            cairo_surface_write_to_png_stream(
                s,
                +[](void* closure, const unsigned char* d, unsigned int n) {
                    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(d), n);
                    return CAIRO_STATUS_SUCCESS;
                },
                &snap.png);
            cairo_surface_destroy(s);
            (*cb)(std::move(snap));
        },
        cb);
}

// ---- tray --------------------------------------------------------------------

namespace {

// The icon goes to a private directory of this user as a PNG the indicator host reads.
Expected<std::filesystem::path> write_tray_icon(const std::string& identifier, std::uint32_t size,
                                                std::span<const unsigned char> rgba) {
    using R = Expected<std::filesystem::path>;
    std::filesystem::path dir;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) dir = std::filesystem::path(x) / identifier / "tray";
    else dir = std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::getuid())) / "tray";
    ::mkdir(dir.parent_path().c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
        return R::failure(dir.string() + " is not a private directory of this user");
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(size),
                                             static_cast<int>(size), static_cast<int>(size) * 4, nullptr, nullptr);
    GError* err = nullptr;
    const auto file = dir / "korva-hub-tray.png";
    const bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
        std::string msg = err ? err->message : "cannot write the tray icon";
        if (err) g_error_free(err);
        return R::failure(msg);
    }
    return dir;
}

// The indicator needs a status-notifier host on the session bus; without one
// its own fallback path is not worth the risk, and the hub runs without a tray.
// On success `keep` holds the session bus for the indicator: kept open, the
// indicator's own asynchronous lookup finds it ready.
std::string status_notifier_host(GDBusConnection*& keep) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const bool bus = (address && *address) ||
                     (runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus"));
    if (!bus) return "no session bus";
    GError* err = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!c) {
        std::string msg = std::string("no session bus: ") + (err ? err->message : "");
        if (err) g_error_free(err);
        return msg;
    }
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (!r) {
        if (err) g_error_free(err);
        g_object_unref(c);
        return "the session bus did not answer";
    }
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    if (!owned) {
        g_object_unref(c);
        return "no status-notifier host on the session bus";
    }
    keep = c;
    return {};
}

}  // namespace

GtkWidget* Application::Impl::build_tray_menu(const std::vector<TrayItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : items) {
        GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
        g_object_set_data_full(G_OBJECT(mi), "korva-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(mi, "activate", to_callback(+[](GtkMenuItem* mi, gpointer p) {
                             auto* impl = static_cast<Impl*>(p);
                             const std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "korva-id"));
                             if (impl->tray_config.on_menu) impl->tray_config.on_menu(id);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
        gtk_widget_show(mi);
    }
    return menu;
}

Done Application::create_tray(TrayConfig config) {
    return _impl->on_main([&] { return create_tray_on_main(std::move(config)); });
}

Done Application::create_tray_on_main(TrayConfig config) {
    auto* impl = _impl.get();
    if (impl->tray) return Done::failure("the tray exists already");
    if (auto e = status_notifier_host(impl->tray_bus); !e.empty()) return Done::failure(e);
    if (auto e = impl->indicator.load(); !e.empty()) return Done::failure(e);
    std::optional<std::pair<std::uint32_t, std::span<const unsigned char>>> icon = impl->settings.icon;
    if (!icon && config.fallback_icon) icon = std::pair{config.fallback_icon->first, std::span<const unsigned char>(config.fallback_icon->second)};
    if (!icon) return Done::failure("no icon for the tray");
    const auto dir = write_tray_icon(impl->settings.info.identifier, icon->first, icon->second);
    if (!dir) return Done::failure(dir.error());
    impl->tray_config = std::move(config);
    impl->tray_menu = impl->build_tray_menu(impl->tray_config.menu);
    impl->tray = impl->indicator.app_new(impl->tray_config.id.c_str(), "korva-hub-tray", 0);
    if (!impl->tray) return Done::failure("the indicator could not be made");
    impl->indicator.set_icon_theme_path(impl->tray, dir->c_str());
    impl->indicator.set_icon_full(impl->tray, "korva-hub-tray", impl->tray_config.tooltip.c_str());
    impl->indicator.set_title(impl->tray, impl->tray_config.tooltip.c_str());
    impl->indicator.set_menu(impl->tray, GTK_MENU(impl->tray_menu));
    impl->indicator.set_status(impl->tray, 1);
    return std::monostate{};
}

bool Application::has_tray() const noexcept { return _impl->tray != nullptr; }

bool Application::has_tray(std::string_view id) const {
    return _impl->on_main([&] { return _impl->tray != nullptr && _impl->tray_config.id == id; });
}

Done Application::set_tray_menu(std::vector<TrayItem> menu) {
    return _impl->on_main([&]() -> Done {
        auto* impl = _impl.get();
        if (!impl->tray) return Done::failure("Tray not initialized");
        GtkWidget* fresh = impl->build_tray_menu(menu);
        impl->indicator.set_menu(impl->tray, GTK_MENU(fresh));
        gtk_widget_destroy(impl->tray_menu);
        g_object_unref(impl->tray_menu);
        impl->tray_menu = fresh;
        impl->tray_config.menu = std::move(menu);
        return std::monostate{};
    });
}

Done Application::set_tray_tooltip(const std::string& tooltip) {
    return _impl->on_main([&]() -> Done {
        if (!_impl->tray) return Done::failure("Tray not initialized");
        _impl->tray_config.tooltip = tooltip;
        _impl->indicator.set_title(_impl->tray, tooltip.c_str());
        return std::monostate{};
    });
}

void Application::activate_tray_item(const std::string& id) {
    if (!_impl->tray_menu) return;
    GList* items = gtk_container_get_children(GTK_CONTAINER(_impl->tray_menu));
    for (GList* l = items; l; l = l->next)
        if (const auto* i = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "korva-id")); i && id == i)
            gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
    g_list_free(items);
}

// ---- dialogs -----------------------------------------------------------------

namespace {
void show_message_dialog(const std::string& title, const std::string& message, GtkMessageType type,
                         GtkButtonsType buttons, std::function<void(bool)> done) {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    auto* cb = new std::function<void(bool)>(std::move(done));
    g_signal_connect(d, "response", to_callback(+[](GtkDialog* d, int response, gpointer p) {
                         std::unique_ptr<std::function<void(bool)>> cb(static_cast<std::function<void(bool)>*>(p));
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*cb)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     }),
                     cb);
    gtk_widget_show(d);
}
}  // namespace

void Application::message_dialog(const std::string& title, const std::string& message, const std::string& kind,
                                 bool ok_cancel, std::function<void(bool)> done) {
    const auto type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    show_message_dialog(title, message, type, ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, std::move(done));
}

void Application::ask_yes_no(const std::string& title, const std::string& text, std::function<void(bool)> answer) {
    post_main([title, text, answer = std::move(answer)]() mutable {
        show_message_dialog(title, text, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, std::move(answer));
    });
}

void Application::file_dialog(bool save, bool directory, bool multiple, const std::string& title,
                              std::vector<DialogFilter> filters,
                              std::function<void(std::optional<std::vector<std::string>>)> done) {
    const auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* d = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), nullptr, action, "_Cancel",
                                               GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT,
                                               nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), multiple && !save);
    for (const auto& f : filters) {
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, f.name.c_str());
        for (const auto& e : f.extensions) gtk_file_filter_add_pattern(ff, ("*." + e).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), ff);
    }
    struct Ctx {
        Impl* impl;
        std::function<void(std::optional<std::vector<std::string>>)> done;
    };
    auto* ctx = new Ctx{_impl.get(), std::move(done)};
    g_signal_connect(d, "response", to_callback(+[](GtkDialog* d, int response, gpointer p) {
                         std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(p));
                         std::optional<std::vector<std::string>> picks;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             picks.emplace();
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             for (GSList* l = files; l; l = l->next) {
                                 picks->push_back(static_cast<char*>(l->data));
                                 ctx->impl->picks.insert(picks->back());  // joins the file-system scope
                                 g_free(l->data);
                             }
                             g_slist_free(files);
                         }
                         gtk_widget_destroy(GTK_WIDGET(d));
                         ctx->done(std::move(picks));
                     }),
                     ctx);
    gtk_widget_show(d);
}

bool Application::picked(const std::string& path) const { return _impl->picks.contains(path); }

}  // namespace device_manager::framework
