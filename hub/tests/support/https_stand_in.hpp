#pragma once
// A loopback HTTPS stand-in for a remote service: its own CA and server
// certificate made here with OpenSSL, every request recorded, and the answer
// (a status, or silence) chosen by the test.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace hub_test {

struct Recorded {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // lowercase names
};

class HttpsStandIn {
public:
    // The CA certificate goes to `dir`/stand-in-ca.pem for the client to trust.
    explicit HttpsStandIn(const std::filesystem::path& dir) {
        ca_file = dir / "stand-in-ca.pem";
        make_certificates();
        _acceptor.open(boost::asio::ip::tcp::v4());
        _acceptor.set_option(boost::asio::socket_base::reuse_address(true));
        _acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        _acceptor.listen();
        port = _acceptor.local_endpoint().port();
        _accepting = std::thread([this] { accept_loop(); });
    }
    ~HttpsStandIn() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        // A blocking accept ends only with a connection.
        boost::system::error_code ec;
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket wake(io);
        wake.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        _accepting.join();
        _acceptor.close(ec);
        for (auto& t : _connections) t.join();
    }

    // The answer from now on: a status, or (0) never an answer while it lives.
    void answer(unsigned status) {
        std::lock_guard lock(_mutex);
        _status = status;
    }
    std::vector<Recorded> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    // Waits up to 60 s for `n` requests.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _requests.size() >= n; });
    }
    std::string destination(const std::string& key = "0123456789abcdef0123456789abcdef", int project = 42) const {
        return "https://" + key + "@127.0.0.1:" + std::to_string(port) + "/" + std::to_string(project);
    }

    std::filesystem::path ca_file;
    std::uint16_t port = 0;

private:
    template <class T, void (*Free)(T*)>
    struct Del {
        void operator()(T* p) const { Free(p); }
    };
    using Key = std::unique_ptr<EVP_PKEY, Del<EVP_PKEY, EVP_PKEY_free>>;
    using Cert = std::unique_ptr<X509, Del<X509, X509_free>>;

    static Cert certificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
        Cert c(X509_new());
        X509_set_version(c.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
        X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
        X509_set_pubkey(c.get(), key);
        X509_NAME* name = X509_get_subject_name(c.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
        const auto add = [&](int nid, const char* value) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(c.get(), e, -1);
            X509_EXTENSION_free(e);
        };
        if (ca) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add(NID_basic_constraints, "critical,CA:FALSE");
            add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        }
        X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
        return c;
    }
    static std::string pem(X509* c) {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, c);
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return out;
    }
    void make_certificates() {
        Key ca_key(EVP_EC_gen("P-256"));
        Key key(EVP_EC_gen("P-256"));
        const auto ca = certificate(ca_key.get(), "Korva test CA", nullptr, nullptr, true, 1);
        const auto leaf = certificate(key.get(), "localhost", ca.get(), ca_key.get(), false, 2);
        std::ofstream(ca_file) << pem(ca.get());
        SSL_CTX_use_certificate(_ctx.native_handle(), leaf.get());
        SSL_CTX_use_PrivateKey(_ctx.native_handle(), key.get());
    }

    void accept_loop() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(_io);
            boost::system::error_code ec;
            _acceptor.accept(socket, ec);
            if (ec) return;
            std::lock_guard lock(_mutex);
            if (_stop) return;
            _connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }
    void serve(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), _ctx);
        boost::system::error_code ec;
        stream.handshake(boost::asio::ssl::stream_base::server, ec);
        if (ec) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(stream, buffer, req, ec);
        if (ec) return;
        Recorded r{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
        for (const auto& f : req) {
            std::string name(f.name_string());
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            r.headers[name] = std::string(f.value());
        }
        unsigned status = 0;
        {
            std::unique_lock lock(_mutex);
            _requests.push_back(std::move(r));
            status = _status;
            _changed.notify_all();
            // Silence: hold the connection until the stand-in ends.
            if (status == 0) _changed.wait(lock, [&] { return _stop; });
        }
        if (status == 0) return;
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "application/json");
        res.body() = "{}";
        res.prepare_payload();
        http::write(stream, res, ec);
        stream.shutdown(ec);
    }

    boost::asio::io_context _io;
    boost::asio::ssl::context _ctx{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor _acceptor{_io};
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Recorded> _requests;
    std::vector<std::thread> _connections;
    unsigned _status = 200;
    bool _stop = false;
    std::thread _accepting;
};

}  // namespace hub_test
