#pragma once
// A loopback HTTPS stand-in for an upload service: a CA and a server
// certificate for 127.0.0.1 made in the test through OpenSSL, every request
// recorded, and each answer chosen by the test (any status, or silence).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace hub_test {

// A key and a certificate made with OpenSSL's API, as PEM texts.
struct Issued {
    std::string cert_pem, key_pem;
};

namespace tls_detail {

template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;

inline std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}
inline std::string pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}
inline void extend(X509* cert, X509* issuer, const char* nid_value, int nid) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, nid_value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}
inline Cert certificate(EVP_PKEY* key, const char* cn, long serial) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

}  // namespace tls_detail

// A CA and a server certificate for 127.0.0.1 and localhost that it signed.
struct TestPki {
    TestPki() {
        using namespace tls_detail;
        Key ca_key(EVP_EC_gen("P-256"));
        auto ca_cert = certificate(ca_key.get(), "korva test CA", 1);
        X509_set_issuer_name(ca_cert.get(), X509_get_subject_name(ca_cert.get()));
        extend(ca_cert.get(), ca_cert.get(), "critical,CA:TRUE", NID_basic_constraints);
        extend(ca_cert.get(), ca_cert.get(), "critical,keyCertSign,cRLSign", NID_key_usage);
        X509_sign(ca_cert.get(), ca_key.get(), EVP_sha256());
        Key key(EVP_EC_gen("P-256"));
        auto cert = certificate(key.get(), "localhost", 2);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
        extend(cert.get(), ca_cert.get(), "IP:127.0.0.1,DNS:localhost", NID_subject_alt_name);
        extend(cert.get(), ca_cert.get(), "serverAuth", NID_ext_key_usage);
        X509_sign(cert.get(), ca_key.get(), EVP_sha256());
        ca_pem = pem(ca_cert.get());
        server = {pem(cert.get()), pem(key.get())};
    }
    void write_ca(const std::filesystem::path& file) const {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fwrite(ca_pem.data(), 1, ca_pem.size(), f);
        std::fclose(f);
    }
    std::string ca_pem;
    Issued server;
};

class HttpsStandIn {
public:
    struct Request {
        std::string method, target, body, content_type;
        bool user_agent = false;
    };
    // The status to answer with; 0 keeps silent until the stand-in ends.
    using Answer = std::function<unsigned(std::size_t index)>;

    explicit HttpsStandIn(const std::filesystem::path& dir, Answer answer = [](std::size_t) { return 200u; })
        : _answer(std::move(answer)) {
        ca_file = dir / "standin-ca.pem";
        _pki.write_ca(ca_file);
        _ctx.use_certificate_chain(boost::asio::buffer(_pki.server.cert_pem));
        _ctx.use_private_key(boost::asio::buffer(_pki.server.key_pem), boost::asio::ssl::context::pem);
        _acceptor.open(boost::asio::ip::tcp::v4());
        _acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        _acceptor.listen();
        port = _acceptor.local_endpoint().port();
        _thread = std::thread([this] { serve(); });
    }
    ~HttpsStandIn() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _cv.notify_all();
        ::shutdown(_acceptor.native_handle(), SHUT_RDWR);
        _thread.join();
    }
    void set_answer(Answer a) {
        std::lock_guard lock(_mutex);
        _answer = std::move(a);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::vector<Request> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    std::size_t count() const {
        std::lock_guard lock(_mutex);
        return _requests.size();
    }
    // Connections that reached the stand-in, TLS or not.
    std::size_t connections() const { return _connections.load(); }

    std::uint16_t port = 0;
    std::filesystem::path ca_file;

private:
    void serve() {
        namespace http = boost::beast::http;
        for (;;) {
            boost::asio::ip::tcp::socket socket(_io);
            boost::system::error_code ec;
            _acceptor.accept(socket, ec);
            if (ec) return;
            ++_connections;
            boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), _ctx);
            stream.handshake(boost::asio::ssl::stream_base::server, ec);
            if (ec) continue;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> req;
            http::read(stream, buffer, req, ec);
            if (ec) continue;
            unsigned status = 0;
            {
                std::lock_guard lock(_mutex);
                _requests.push_back({std::string(req.method_string()), std::string(req.target()), req.body(),
                                     std::string(req[http::field::content_type]),
                                     req.find(http::field::user_agent) != req.end()});
                status = _answer(_requests.size() - 1);
            }
            if (status == 0) {
                std::unique_lock lock(_mutex);
                _cv.wait(lock, [this] { return _stop; });
                return;
            }
            http::response<http::string_body> res{static_cast<http::status>(status), 11};
            if (status >= 200 && status != 204 && status != 304) {
                res.set(http::field::content_type, "application/json");
                res.body() = "{}";
                res.prepare_payload();
            }
            http::write(stream, res, ec);
            stream.shutdown(ec);
        }
    }

    TestPki _pki;
    Answer _answer;
    boost::asio::io_context _io;
    boost::asio::ssl::context _ctx{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor _acceptor{_io};
    std::thread _thread;
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    bool _stop = false;
    std::vector<Request> _requests;
    std::atomic<std::size_t> _connections{0};
};

}  // namespace hub_test
