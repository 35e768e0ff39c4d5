#pragma once
// A loopback stand-in for the service's session WebSocket, in lock-step as
// the service is: frames sent on connect, then for every client message the
// frames the test's script answers it with (none, one, several, a close, a
// bare drop). Every client message is kept; one connection at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace hub_test {

class SessionStubServer {
public:
    enum class Kind { Text, Binary, Ping, Close, Drop };
    struct Frame {
        Kind kind = Kind::Text;
        std::string payload;
    };
    static Frame text(std::string s) { return {Kind::Text, std::move(s)}; }
    using Frames = std::vector<Frame>;
    // The answer to the client's message number `index` (from 0).
    using Script = std::function<Frames(std::size_t index, const std::string& message)>;

    SessionStubServer(Frames on_connect, Script script)
        : _acceptor(_io), _on_connect(std::move(on_connect)), _script(std::move(script)) {
        using boost::asio::ip::tcp;
        _acceptor.open(tcp::v4());
        _acceptor.set_option(tcp::acceptor::reuse_address(true));
        _acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        _port = _acceptor.local_endpoint().port();
        _acceptor.listen();
        _thread = std::thread([this] { serve(); });
    }
    ~SessionStubServer() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
            if (_peer >= 0) ::shutdown(_peer, SHUT_RDWR);
        }
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(_io);
        poke.connect({boost::asio::ip::address_v4::loopback(), _port}, ec);
        _thread.join();
    }

    std::uint16_t port() const noexcept { return _port; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(_port); }

    std::vector<std::string> received() const {
        std::lock_guard lock(_mutex);
        return _received;
    }
    int connections() const {
        std::lock_guard lock(_mutex);
        return _connections;
    }
    // The client ended its connection (a close frame or a drop).
    bool ended() const {
        std::lock_guard lock(_mutex);
        return _ended;
    }
    // Waits (bounded) for the count of client messages; false when it did not come.
    bool wait_received(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, timeout, [&] { return _received.size() >= n; });
    }
    bool wait_ended(std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, timeout, [&] { return _ended; });
    }

private:
    using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>;

    void serve() {
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(_io);
            _acceptor.accept(socket, ec);
            {
                std::lock_guard lock(_mutex);
                if (_stopping) return;
                if (ec) continue;
                // A descriptor of its own: the serving thread may close the
                // socket (a failed read tears it down) while this one shuts it.
                _peer = ::dup(socket.native_handle());
                ++_connections;
            }
            session(socket);
            std::lock_guard lock(_mutex);
            if (_peer >= 0) ::close(_peer);
            _peer = -1;
            _ended = true;
            _cv.notify_all();
            if (_stopping) return;
        }
    }

    void session(boost::asio::ip::tcp::socket& socket) {
        boost::system::error_code ec;
        Ws ws(socket);
        ws.read_message_max(64 * 1024 * 1024);
        ws.accept(ec);
        if (ec) return;
        if (!play(ws, _on_connect)) return;
        for (std::size_t index = 0;; ++index) {
            boost::beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) return;
            auto message = boost::beast::buffers_to_string(buffer.data());
            {
                std::lock_guard lock(_mutex);
                _received.push_back(message);
            }
            _cv.notify_all();
            if (!play(ws, _script(index, message))) return;
        }
    }

    // False once the connection is over.
    bool play(Ws& ws, const Frames& frames) {
        boost::system::error_code ec;
        for (const auto& f : frames) {
            switch (f.kind) {
                case Kind::Text:
                    ws.text(true);
                    ws.write(boost::asio::buffer(f.payload), ec);
                    break;
                case Kind::Binary:
                    ws.binary(true);
                    ws.write(boost::asio::buffer(f.payload), ec);
                    break;
                case Kind::Ping: ws.ping({}, ec); break;
                case Kind::Close: {
                    ws.close(boost::beast::websocket::close_code::normal, ec);
                    return false;
                }
                case Kind::Drop:
                    boost::beast::get_lowest_layer(ws).shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
                    return false;
            }
            if (ec) return false;
        }
        return true;
    }

    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    std::uint16_t _port = 0;
    Frames _on_connect;
    Script _script;
    std::thread _thread;
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    int _peer = -1;
    bool _stopping = false;
    bool _ended = false;
    int _connections = 0;
    std::vector<std::string> _received;
};

}  // namespace hub_test
