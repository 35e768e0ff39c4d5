#pragma once
// A loopback HTTPS stand-in with a certificate of its own making (its own
// CA), answering every request with one body.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace hub_test {

class TlsStub {
public:
    TlsStub(const std::filesystem::path& dir, std::string body) : _body(std::move(body)) {
        cert = dir / "ca.pem";
        key = dir / "key.pem";
        const auto cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                         "-addext subjectAltName=DNS:localhost -keyout '" + key.string() + "' -out '" +
                         cert.string() + "' >/dev/null 2>&1";
        ok = std::system(cmd.c_str()) == 0;
        if (!ok) return;
        _ctx.use_certificate_chain_file(cert.string());
        _ctx.use_private_key_file(key.string(), boost::asio::ssl::context::pem);
        _acceptor.open(boost::asio::ip::tcp::v4());
        _acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        _acceptor.listen();
        port = _acceptor.local_endpoint().port();
        _thread = std::thread([this] { serve(); });
    }
    ~TlsStub() {
        if (!_thread.joinable()) return;
        _stop = true;
        // A blocking accept ends only with a connection.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket wake(io);
        boost::system::error_code ec;
        wake.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        _thread.join();
    }
    std::string target() const { return _target; }

    bool ok = false;
    std::uint16_t port = 0;
    std::filesystem::path cert, key;

private:
    void serve() {
        namespace http = boost::beast::http;
        for (;;) {
            boost::asio::ip::tcp::socket socket(_io);
            boost::system::error_code ec;
            _acceptor.accept(socket, ec);
            if (ec || _stop) return;
            boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), _ctx);
            stream.handshake(boost::asio::ssl::stream_base::server, ec);
            if (ec) continue;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> req;
            http::read(stream, buffer, req, ec);
            if (ec) continue;
            _target = std::string(req.target());
            http::response<http::string_body> res{http::status::ok, 11};
            res.set(http::field::content_type, "application/json");
            res.body() = _body;
            res.prepare_payload();
            http::write(stream, res, ec);
            stream.shutdown(ec);
        }
    }
    std::string _body;
    boost::asio::io_context _io;
    boost::asio::ssl::context _ctx{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor _acceptor{_io};
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::string _target;
};

}  // namespace hub_test
