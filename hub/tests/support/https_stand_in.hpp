#pragma once
// A loopback HTTPS stand-in for a remote service: its own CA and server
// certificate made here through OpenSSL's API, every request recorded, and
// each answer (a status, or silence) chosen by the test.

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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

// A CA, and a server certificate for 127.0.0.1 and localhost that it signed.
class TestPki {
public:
    TestPki() {
        Key ca_key(EVP_EC_gen("P-256"));
        Key key(EVP_EC_gen("P-256"));
        const auto ca = certificate(ca_key.get(), "Korva test CA", nullptr, nullptr, 1);
        const auto leaf = certificate(key.get(), "localhost", ca.get(), ca_key.get(), 2);
        ca_pem = pem(ca.get());
        cert_pem = pem(leaf.get());
        key_pem = pem(key.get());
    }
    void write_ca(const std::filesystem::path& file) const { std::ofstream(file) << ca_pem; }

    std::string ca_pem, cert_pem, key_pem;

private:
    template <class T, void (*F)(T*)>
    struct Free {
        void operator()(T* p) const { F(p); }
    };
    using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
    using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
    using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

    // Self-signed (a CA) without an issuer, else a server certificate.
    static Cert certificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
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
        if (!issuer) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add(NID_basic_constraints, "critical,CA:FALSE");
            add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
            add(NID_ext_key_usage, "serverAuth");
        }
        X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
        return c;
    }
    static std::string text(BIO* b) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        return std::string(data, static_cast<std::size_t>(n));
    }
    static std::string pem(X509* c) {
        Bio b(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(b.get(), c);
        return text(b.get());
    }
    static std::string pem(EVP_PKEY* k) {
        Bio b(BIO_new(BIO_s_mem()));
        PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
        return text(b.get());
    }
};

struct Recorded {
    std::string method, target, body, content_type;
    std::map<std::string, std::string> headers;  // lowercase names
    bool user_agent = false;
};

class HttpsStandIn {
public:
    // The status for the request of that index; 0 never answers while the stand-in lives.
    using Answer = std::function<unsigned(std::size_t index)>;

    // The CA certificate goes to `dir`/stand-in-ca.pem for the client to trust.
    explicit HttpsStandIn(const std::filesystem::path& dir, Answer answer = [](std::size_t) { return 200u; })
        : _answer(std::move(answer)) {
        ca_file = dir / "stand-in-ca.pem";
        _pki.write_ca(ca_file);
        _ctx.use_certificate_chain(boost::asio::buffer(_pki.cert_pem));
        _ctx.use_private_key(boost::asio::buffer(_pki.key_pem), boost::asio::ssl::context::pem);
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
        // Ends the blocking accept.
        ::shutdown(_acceptor.native_handle(), SHUT_RDWR);
        _accepting.join();
        for (auto& t : _serving) t.join();
    }

    // The same status for every request from now on.
    void answer(unsigned status) {
        std::lock_guard lock(_mutex);
        _answer = [status](std::size_t) { return status; };
    }
    std::vector<Recorded> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    std::size_t count() const {
        std::lock_guard lock(_mutex);
        return _requests.size();
    }
    // Waits up to 60 s for `n` requests.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _requests.size() >= n; });
    }
    // Connections that reached the stand-in, TLS or not.
    std::size_t connections() const { return _connections.load(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string destination(const std::string& key = "0123456789abcdef0123456789abcdef", int project = 42) const {
        return "https://" + key + "@" + host() + "/" + std::to_string(project);
    }

    std::filesystem::path ca_file;
    std::uint16_t port = 0;

private:
    void accept_loop() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(_io);
            boost::system::error_code ec;
            _acceptor.accept(socket, ec);
            if (ec) return;
            ++_connections;
            std::lock_guard lock(_mutex);
            if (_stop) return;
            _serving.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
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
        Recorded r{std::string(req.method_string()), std::string(req.target()), req.body(),
                   std::string(req[http::field::content_type]), {}, req.find(http::field::user_agent) != req.end()};
        for (const auto& f : req) {
            std::string name(f.name_string());
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            r.headers[name] = std::string(f.value());
        }
        unsigned status = 0;
        {
            std::unique_lock lock(_mutex);
            _requests.push_back(std::move(r));
            status = _answer(_requests.size() - 1);
            _changed.notify_all();
            // Silence: hold the connection until the stand-in ends.
            if (status == 0) _changed.wait(lock, [&] { return _stop; });
        }
        if (status == 0) return;
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        if (status >= 200 && status != 204 && status != 304) {
            res.set(http::field::content_type, "application/json");
            res.body() = "{}";
            res.prepare_payload();
        }
        http::write(stream, res, ec);
        stream.shutdown(ec);
    }

    TestPki _pki;
    Answer _answer;
    boost::asio::io_context _io;
    boost::asio::ssl::context _ctx{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor _acceptor{_io};
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Recorded> _requests;
    std::vector<std::thread> _serving;
    std::atomic<std::size_t> _connections{0};
    bool _stop = false;
    std::thread _accepting;
};

}  // namespace hub_test
