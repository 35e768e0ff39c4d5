#pragma once
// A loopback stand-in for the service's events channel: bound at once,
// listening when told, accepting one connection at a time; the test queues
// what it sends (text, binary, ping, a close frame, a bare drop) or has it
// never complete the handshake.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace hub_test {

class WsStubServer {
public:
    enum class Kind { Text, Binary, Ping, Close, Drop };
    struct Frame {
        Kind kind = Kind::Text;
        std::string payload;
    };

    // Port 0: one the system picks.
    explicit WsStubServer(bool listen_now = true, bool complete_handshake = true, std::uint16_t port = 0)
        : _acceptor(_io), _handshake(complete_handshake) {
        using boost::asio::ip::tcp;
        _acceptor.open(tcp::v4());
        _acceptor.set_option(tcp::acceptor::reuse_address(true));
        _acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        _port = _acceptor.local_endpoint().port();
        if (listen_now) listen();
    }
    ~WsStubServer() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _cv.notify_all();
        if (_listening.load()) {
            // Wakes the blocking accept.
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket poke(_io);
            poke.connect({boost::asio::ip::address_v4::loopback(), _port}, ec);
        }
        if (_thread.joinable()) _thread.join();
    }

    std::uint16_t port() const noexcept { return _port; }
    void listen() {
        _acceptor.listen();
        _listening = true;
        _thread = std::thread([this] { serve(); });
    }
    void send(Frame f) {
        {
            std::lock_guard lock(_mutex);
            _frames.push_back(std::move(f));
        }
        _cv.notify_all();
    }
    void text(std::string s) { send({Kind::Text, std::move(s)}); }
    int connections() const {
        std::lock_guard lock(_mutex);
        return _connections;
    }
    std::vector<std::string> targets() const {
        std::lock_guard lock(_mutex);
        return _targets;
    }
    // Every frame queued so far has been written.
    bool drained() const {
        std::lock_guard lock(_mutex);
        return _frames.empty() && !_writing;
    }

private:
    void serve() {
        namespace beast = boost::beast;
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(_io);
            _acceptor.accept(socket, ec);
            {
                std::lock_guard lock(_mutex);
                if (_stopping) return;
            }
            if (ec) continue;
            if (!_handshake) {
                {
                    std::lock_guard lock(_mutex);
                    ++_connections;
                }
                _silent.push_back(std::move(socket));  // held open, never answered
                continue;
            }
            beast::flat_buffer buffer;
            beast::http::request<beast::http::string_body> request;
            beast::http::read(socket, buffer, request, ec);
            if (ec) continue;
            // Counted before the answer, so the client never runs ahead of the count.
            {
                std::lock_guard lock(_mutex);
                ++_connections;
                _targets.emplace_back(request.target());
            }
            beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
            ws.accept(request, ec);
            if (ec) continue;
            if (!play(ws)) return;
        }
    }

    // False when the server is ending.
    template <class Ws>
    bool play(Ws& ws) {
        for (;;) {
            Frame f;
            {
                std::unique_lock lock(_mutex);
                _cv.wait(lock, [this] { return _stopping || !_frames.empty(); });
                if (_stopping) return false;
                f = std::move(_frames.front());
                _frames.pop_front();
                _writing = true;
            }
            boost::system::error_code ec;
            bool ended = false;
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
                case Kind::Close:
                    ws.close(boost::beast::websocket::close_code::normal, ec);
                    ended = true;
                    break;
                case Kind::Drop:
                    boost::beast::get_lowest_layer(ws).shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
                    boost::beast::get_lowest_layer(ws).close(ec);
                    ended = true;
                    break;
            }
            {
                std::lock_guard lock(_mutex);
                _writing = false;
            }
            if (ended || ec) return true;
        }
    }

    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    std::uint16_t _port = 0;
    bool _handshake;
    std::atomic<bool> _listening{false};
    std::thread _thread;
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<Frame> _frames;
    bool _writing = false;
    bool _stopping = false;
    int _connections = 0;
    std::vector<std::string> _targets;
    std::vector<boost::asio::ip::tcp::socket> _silent;
};

}  // namespace hub_test
