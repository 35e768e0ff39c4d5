#include "hid/io/x11_active_window.hpp"

#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "descriptors/descriptors.hpp"
#include "framework/async.hpp"
#include "framework/runtime.hpp"
#include "framework/runtime_current.hpp"
#include "service/session_socket.hpp"

namespace device_manager::hid::io {

std::string wm_class_name(std::string_view wm_class) {
    while (!wm_class.empty()) {
        const auto nul = wm_class.rfind('\0');
        const auto part = nul == std::string_view::npos ? wm_class : wm_class.substr(nul + 1);
        if (!part.empty()) return std::string(part);
        wm_class = wm_class.substr(0, nul);
    }
    return {};
}

struct X11ActiveWindow::Shared {
    mutable std::shared_mutex mutex;
    std::string answer;
};

namespace {

using service::session_socket::Clock;
using service::session_socket::StopWatch;

constexpr std::chrono::milliseconds x11_poll_interval{250};
// In 32-bit units: more than any class a window sets.
constexpr std::uint32_t max_class_units = 1u << 16;

bool asked_at_all() { return std::getenv("WAYLAND_DISPLAY") == nullptr && std::getenv("DISPLAY") != nullptr; }

// One connection kept across asks; its replies are taken as they arrive,
// the task waiting on the connection's descriptor.
class XConnection {
public:
    XConnection(xcb_connection_t* c, const boost::asio::any_io_executor& ex)
        : _c(c), _fd(ex, descriptors::duplicate(xcb_get_file_descriptor(c))) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        const auto roots = xcb_setup_roots_iterator(setup);
        _root = roots.rem > 0 ? roots.data->root : XCB_NONE;
    }
    ~XConnection() {
        boost::system::error_code ignored;
        _fd.close(ignored);
        xcb_disconnect(_c);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool broken() const { return xcb_connection_has_error(_c) != 0; }
    xcb_connection_t* get() const noexcept { return _c; }
    xcb_window_t root() const noexcept { return _root; }
    xcb_atom_t active_window_atom = XCB_NONE;

    // The reply to `sequence` (freed by the caller), or null on an X error,
    // a broken connection or the stop.
    framework::Task<void*> reply(unsigned sequence, StopWatch& watch) {
        xcb_flush(_c);
        while (!watch.fired() && !broken()) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(_c, sequence, &reply, &error)) {
                std::free(error);
                co_return reply;
            }
            const auto armed = watch.arm([this] { _fd.cancel(); });
            boost::system::error_code ec;
            auto waiting =
                _fd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            co_await std::move(waiting);
            if (ec && ec != boost::asio::error::operation_aborted) break;
        }
        co_return nullptr;
    }

private:
    xcb_connection_t* _c;
    boost::asio::posix::stream_descriptor _fd;
    xcb_window_t _root = XCB_NONE;
};

framework::Task<std::string> ask(XConnection& x, StopWatch& watch) {
    if (x.active_window_atom == XCB_NONE) {
        static constexpr char name[] = "_NET_ACTIVE_WINDOW";
        const auto cookie = xcb_intern_atom(x.get(), 0, sizeof name - 1, name);
        auto replying = x.reply(cookie.sequence, watch);
        auto* r = static_cast<xcb_intern_atom_reply_t*>(co_await std::move(replying));
        if (!r) co_return std::string();
        x.active_window_atom = r->atom;
        std::free(r);
    }
    const auto active = xcb_get_property(x.get(), 0, x.root(), x.active_window_atom, XCB_ATOM_WINDOW, 0, 1);
    auto replying = x.reply(active.sequence, watch);
    auto* a = static_cast<xcb_get_property_reply_t*>(co_await std::move(replying));
    if (!a) co_return std::string();
    xcb_window_t window = XCB_NONE;
    if (a->type == XCB_ATOM_WINDOW && a->format == 32 && xcb_get_property_value_length(a) >= 4)
        std::memcpy(&window, xcb_get_property_value(a), sizeof window);
    std::free(a);
    if (window == XCB_NONE) co_return std::string();
    const auto wm_class =
        xcb_get_property(x.get(), 0, window, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, max_class_units);
    auto reading = x.reply(wm_class.sequence, watch);
    auto* c = static_cast<xcb_get_property_reply_t*>(co_await std::move(reading));
    if (!c) co_return std::string();
    std::string name;
    if (c->format == 8)
        name = wm_class_name(std::string_view(static_cast<const char*>(xcb_get_property_value(c)),
                                              static_cast<std::size_t>(xcb_get_property_value_length(c))));
    std::free(c);
    co_return name;
}

framework::Task<void> run_asks(RunningTask, std::weak_ptr<X11ActiveWindow::Shared> weak,
                               std::shared_ptr<framework::OneShot> stop, std::shared_ptr<Clock> clock) {
    auto watching = StopWatch::watch(stop);
    const auto watch = co_await std::move(watching);
    const auto ex = co_await boost::asio::this_coro::executor;
    std::unique_ptr<XConnection> x;
    for (bool first = true; !watch->fired(); first = false) {
        if (!first) {
            auto pause = clock->sleep(x11_poll_interval, *watch);
            if (co_await std::move(pause)) break;
        }
        std::string answer;
        if (!asked_at_all()) {
            x.reset();
        } else {
            if (!x) {
                // The set-up exchange blocks: on a thread of its own, so that a
                // server that never answers holds no worker of the runtime.
                auto connecting = framework::off_workers([] { return xcb_connect(nullptr, nullptr); });
                auto* c = co_await std::move(connecting);
                if (xcb_connection_has_error(c)) xcb_disconnect(c);
                else x = std::make_unique<XConnection>(c, ex);
            }
            if (x && !watch->fired()) {
                auto asking = ask(*x, *watch);
                answer = co_await std::move(asking);
                if (x->broken()) x.reset();
            }
        }
        const auto shared = weak.lock();
        if (!shared || watch->fired()) break;
        std::unique_lock lock(shared->mutex);
        shared->answer = std::move(answer);
    }
}

}  // namespace

X11ActiveWindow::X11ActiveWindow() : X11ActiveWindow(nullptr) {}

X11ActiveWindow::X11ActiveWindow(std::shared_ptr<Clock> clock)
    : _shared(std::make_shared<Shared>()) {
    auto* runtime = framework::current_runtime();
    if (!runtime || std::getenv("WAYLAND_DISPLAY") != nullptr) return;
    boost::asio::co_spawn(boost::asio::make_strand(runtime->io()),
                          run_asks(RunningTask(), _shared, _stop.signal(), clock ? std::move(clock) : Clock::steady()), boost::asio::detached);
}

std::string X11ActiveWindow::last_answer() const {
    std::shared_lock lock(_shared->mutex);
    return _shared->answer;
}

}  // namespace device_manager::hid::io
