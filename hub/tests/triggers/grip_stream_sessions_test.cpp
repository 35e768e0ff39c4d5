// How many grip-stream sessions the service holds while the trigger manager
// reloads and the stream reconnects: one, even when a program the hub
// started (as it starts systemctl) is still running from the time an older
// stream was connected, or when the replaced stream is slow to end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trigger_rig.hpp"

extern char** environ;

namespace grip_stream_sessions_test {

using namespace std::chrono_literals;
using namespace trigger_rig;
namespace ss = device_manager::service::session_socket;

// The service's session port as the stream sees it: any number of sessions
// at once, each answering every message with a snapshot without grips.
class SessionCounter {
public:
    SessionCounter() : _acceptor(_io, {boost::asio::ip::address_v4::loopback(), 0}) {
        _thread = std::thread([this] { accept(); });
    }
    ~SessionCounter() {
        {
            std::lock_guard l(_mutex);
            _stopping = true;
            for (const auto& p : _peers) ::shutdown(p.fd, SHUT_RDWR);
        }
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(_io);
        poke.connect(_acceptor.local_endpoint(), ec);
        _thread.join();
        for (auto& t : _sessions) t.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port()); }
    int open() const {
        std::lock_guard l(_mutex);
        return _open;
    }
    int opened() const {
        std::lock_guard l(_mutex);
        return _opened;
    }
    // The most sessions open at once so far.
    int peak() const {
        std::lock_guard l(_mutex);
        return _peak;
    }
    // Waits (bounded) until `pred(open, opened)` holds.
    template <class Pred>
    bool wait(Pred pred, std::chrono::seconds limit = 20s) const {
        std::unique_lock l(_mutex);
        return _cv.wait_for(l, limit, [&] { return pred(_open, _opened); });
    }
    // Ends the newest session from the service's side.
    void drop_newest() {
        std::lock_guard l(_mutex);
        if (!_peers.empty()) ::shutdown(_peers.back().fd, SHUT_RDWR);
    }

private:
    void accept() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(_io);
            boost::system::error_code ec;
            _acceptor.accept(socket, ec);
            std::lock_guard l(_mutex);
            if (_stopping) return;
            if (ec) continue;
            _peers.push_back({socket.native_handle(), false});
            _sessions.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }
    void serve(boost::asio::ip::tcp::socket socket) {
        const int fd = socket.native_handle();
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
        boost::system::error_code ec;
        ws.accept(ec);
        if (!ec) {
            opened(fd);
            for (;;) {
                boost::beast::flat_buffer buffer;
                ws.read(buffer, ec);
                if (ec) break;
                ws.text(true);
                ws.write(boost::asio::buffer(std::string(R"({"wireless_sarn_grip":[]})")), ec);
                if (ec) break;
            }
        }
        {
            std::lock_guard l(_mutex);
            count_closed(fd);
            std::erase_if(_peers, [fd](const Peer& p) { return p.fd == fd; });
        }
        _cv.notify_all();
    }
    // A session is open until its connection has ended at either side. Its
    // own thread may see that after the next session is counted (the client
    // closed one and connected the next, and this process ran them in
    // another order), so each new session first counts the ended ones closed.
    void opened(int fd) {
        {
            std::lock_guard l(_mutex);
            for (auto& p : _peers) {
                pollfd ended{p.fd, POLLRDHUP, 0};
                if (p.open && ::poll(&ended, 1, 0) > 0) count_closed(p.fd);
            }
            for (auto& p : _peers)
                if (p.fd == fd) p.open = true;
            ++_open;
            ++_opened;
            _peak = std::max(_peak, _open);
        }
        _cv.notify_all();
    }
    void count_closed(int fd) {
        for (auto& p : _peers)
            if (p.fd == fd && p.open) {
                p.open = false;
                --_open;
            }
    }

    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    std::thread _thread;
    std::vector<std::thread> _sessions;
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    struct Peer {
        int fd;
        bool open;  // counted open
    };
    std::vector<Peer> _peers;
    bool _stopping = false;
    int _open = 0;
    int _opened = 0;
    int _peak = 0;
};

// Programs started from the test process, as the hub starts systemctl:
// they get whatever descriptors the process holds open to exec.
class Children {
public:
    ~Children() {
        for (const pid_t pid : _pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool start() {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return false;
        _pids.push_back(pid);
        return true;
    }

private:
    std::vector<pid_t> _pids;
};

class GripStreamSessions : public ::testing::Test {
protected:
    GripStreamSessions() {
        rig.write_shortcuts({shortcut("grip", btn("a"), act::Recenter{})});
        cell = rig.cell({});
        cell->manager.start_grip_stream = [this](dm::framework::AppHandle& a) {
            tr::GripStreamServices s;
            s.ws_url = [url = service.url()]() -> dm::framework::Task<std::string> { co_return url; };
            s.service_version = []() -> dm::framework::Task<std::string> { co_return "3.6.0"; };
            s.preview_params = [](std::string u) { return u + "/?preview=true"; };
            s.clock = ss::Clock::steady();
            // The first stream's request for the full state hangs until the test lets it go.
            if (++started == 1)
                s.send = [held = held, stuck = stuck](ss::SessionSocket& socket, std::string_view text)
                    -> dm::framework::Task<std::optional<std::string>> {
                    if (text == tr::full_state_message) {
                        *stuck = true;
                        co_await held->wait();
                    }
                    co_return co_await socket.send(text);
                };
            return tr::GripStream::start(a, std::move(s));
        };
    }
    // Lets the first stream's request go, if it is held.
    void let_go() { held->fire(); }
    ~GripStreamSessions() override {
        let_go();
        std::lock_guard l(cell->mutex);
        cell->manager.grip_stream.reset();
    }

    int started = 0;
    std::shared_ptr<dm::framework::OneShot> held = std::make_shared<dm::framework::OneShot>();
    std::shared_ptr<std::atomic<bool>> stuck = std::make_shared<std::atomic<bool>>(false);
    Rig rig;
    SessionCounter service;
    Children children;
    std::shared_ptr<tr::TriggerManagerCell> cell;
};

TEST_F(GripStreamSessions, ReloadsAndReconnectionsLeaveOneSessionWhileProgramsStartedMeanwhileRun) {
    let_go();
    Rig::reload(*cell);
    ASSERT_TRUE(service.wait([](int open, int opened) { return open == 1 && opened == 1; }));
    for (int reload = 2; reload <= 5; ++reload) {
        // Started while the stream's session is open, still running after it.
        ASSERT_TRUE(children.start());
        Rig::reload(*cell);
        ASSERT_TRUE(service.wait([&](int, int opened) { return opened == reload; }))
            << "reload " << reload << " connected no stream";
        ASSERT_TRUE(service.wait([](int open, int) { return open == 1; }))
            << "after reload " << reload << ", " << service.open() << " sessions are open";
    }

    ASSERT_TRUE(children.start());
    service.drop_newest();
    ASSERT_TRUE(service.wait([](int, int opened) { return opened == 6; })) << "the stream did not reconnect";
    EXPECT_TRUE(service.wait([](int open, int) { return open == 1; }))
        << "after the reconnection, " << service.open() << " sessions are open";

    {
        std::lock_guard l(cell->mutex);
        cell->manager.grip_stream.reset();
    }
    EXPECT_TRUE(service.wait([](int open, int) { return open == 0; }))
        << "with the stream dropped, " << service.open() << " sessions are open";
}

// The stream a reload replaced is stuck in a send when it is stopped: the
// next one connects only once that session has ended.
TEST_F(GripStreamSessions, AReplacingStreamConnectsOnceTheReplacedSessionEnded) {
    Rig::reload(*cell);
    ASSERT_TRUE(hub_test::eventually([&] { return stuck->load(); })) << "the first stream never asked for the full state";
    Rig::reload(*cell);
    // Time for the new stream to connect beside the stuck one, were it to.
    (void)service.wait([](int, int opened) { return opened == 2; }, 2s);
    let_go();
    ASSERT_TRUE(service.wait([](int open, int opened) { return open == 1 && opened == 2; }))
        << service.open() << " open, " << service.opened() << " opened";
    EXPECT_EQ(service.peak(), 1) << "two sessions were open at once";
}

}  // namespace grip_stream_sessions_test
