// A GTK module for the tests: loaded into the program with GTK_MODULES, it
// listens on the Unix socket named by KORVA_PAGE_DRIVER_SOCKET and, for each
// connection, runs the one script it receives in the program's main page and
// answers its value or its rejection. The program's own code is untouched.
// The program's children (WebKit's web and network processes) inherit
// GTK_MODULES and load it too: only the process the test started listens.
//
// Request: one line, a JSON string holding the body of an async function,
// or {"page": path, "script": body} to run it in the window showing that
// page instead. Answer: one line, {"ok": value} or {"err": text}.

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/ordered_json.hpp"

namespace {

using Json = device_manager::ordered_json;

// The path of the document a view shows.
std::string page_path(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return {};
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return {};
    std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    return path;
}

// The main page is the window's root document: "/" or "/index.html".
bool shows(WebKitWebView* view, const std::string& page) {
    const auto path = page_path(view);
    if (page.empty()) return path == "/" || path == "/index.html" || path.empty();
    return path == page;
}

WebKitWebView* find_view(GtkWidget* w, const std::string& page) {
    if (WEBKIT_IS_WEB_VIEW(w)) return shows(WEBKIT_WEB_VIEW(w), page) ? WEBKIT_WEB_VIEW(w) : nullptr;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data), page);
    g_list_free(children);
    return found;
}

WebKitWebView* view_of(const std::string& page) {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !found; w = w->next) found = find_view(GTK_WIDGET(w->data), page);
    g_list_free(windows);
    return found;
}

struct Call {
    GSocketConnection* connection;
    GDataInputStream* in;
    ~Call() {
        g_object_unref(in);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }
    void answer(const Json& reply) {
        const std::string line = reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
        delete this;
    }
};

void on_script(GObject* src, GAsyncResult* res, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (!v) {
        const std::string message = err ? err->message : "the script failed";
        if (err) g_error_free(err);
        return call->answer({{"err", message}});
    }
    Json value;
    if (!jsc_value_is_undefined(v)) {
        char* text = jsc_value_to_json(v, 0);
        value = Json::parse(text ? text : "null", nullptr, false);
        g_free(text);
    }
    g_object_unref(v);
    call->answer({{"ok", value.is_discarded() ? Json() : value}});
}

void on_line(GObject* src, GAsyncResult* res, gpointer data) {
    auto* call = static_cast<Call*>(data);
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(src), res, &length, nullptr);
    const auto request = Json::parse(line ? line : "", nullptr, false);
    g_free(line);
    const bool elsewhere = request.is_object() && request.contains("page") && request["page"].is_string() &&
                           request.contains("script") && request["script"].is_string();
    if (!request.is_string() && !elsewhere)
        return call->answer({{"err", "page driver: the request is neither a script nor a page and a script"}});
    const std::string page = elsewhere ? request["page"].get<std::string>() : std::string();
    WebKitWebView* view = view_of(page);
    if (!view) return call->answer({{"err", elsewhere ? "page driver: no window shows " + page : "page driver: no main page"}});
    const auto body = elsewhere ? request["script"].get<std::string>() : request.get<std::string>();
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_script, call);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
    auto* call = new Call{G_SOCKET_CONNECTION(g_object_ref(connection)),
                          g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))};
    g_data_input_stream_read_line_async(call->in, G_PRIORITY_DEFAULT, nullptr, on_line, call);
    return TRUE;
}

// Whether the parent process has this module loaded: then this process is
// one the program started.
bool parent_has_module() {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&parent_has_module), &self) == 0 || !self.dli_fname) return false;
    std::ifstream maps("/proc/" + std::to_string(::getppid()) + "/maps");
    const std::string module = self.dli_fname;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= module.size() && line.compare(line.size() - module.size(), module.size(), module) == 0)
            return true;
    return false;
}

// Whether something accepts connections on the socket at `path`.
bool someone_listens(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return listening;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    const char* path = g_getenv("KORVA_PAGE_DRIVER_SOCKET");
    if (!path || !*path || parent_has_module()) return;
    struct stat st{};
    if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        if (someone_listens(path)) {
            g_printerr("page driver: another process already listens on %s\n", path);
            return;
        }
        // Left by an earlier run of the program: it would refuse the bind.
        ::unlink(path);
    }
    GSocketService* service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path);
    GError* err = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err)) {
        g_printerr("page driver: cannot listen on %s: %s\n", path, err ? err->message : "unknown error");
        if (err) g_error_free(err);
        g_object_unref(address);
        g_object_unref(service);
        return;
    }
    g_object_unref(address);
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), nullptr);
    g_socket_service_start(service);
    // Kept for the life of the process.
}
