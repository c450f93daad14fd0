#include "fake_service.hpp"

#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace wandrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct FakeService::Impl {
    Script script;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<ssl::context> tls;
    std::thread thread;
    std::mutex mutex;
    std::vector<Recorded> requests;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};

    template <typename Stream>
    void serve(Stream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(stream, buffer, req, ec);
            if (ec)
                return;
            const std::string target(req.target());
            {
                std::lock_guard lock(mutex);
                requests.push_back({target, std::string(req[http::field::user_agent]),
                                    std::string(req[http::field::host])});
            }
            const Scripted answer = script(target);
            if (answer.hang) {
                while (!stopping)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return;
            }
            std::this_thread::sleep_for(answer.delay);
            http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
            res.set(http::field::content_type, "application/json");
            res.body() = answer.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::write(stream, res, ec);
            if (ec || !req.keep_alive())
                return;
        }
    }
};

FakeService::FakeService(Script script, std::string cert, std::string key)
    : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    tls_ = !cert.empty();
    if (tls_) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(cert));
        impl_->tls->use_private_key(asio::buffer(key), ssl::context::pem);
    }
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->thread = std::thread([impl = impl_.get()] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(impl->io);
            boost::system::error_code ec;
            impl->acceptor.accept(*socket, ec);
            if (ec || impl->stopping)
                return;
            std::lock_guard lock(impl->mutex);
            impl->sockets.push_back(socket);
            impl->workers.emplace_back([impl, socket] {
                if (impl->tls) {
                    ssl::stream<tcp::socket&> secure(*socket, *impl->tls);
                    boost::system::error_code hec;
                    secure.handshake(ssl::stream_base::server, hec);
                    if (!hec)
                        impl->serve(secure);
                } else {
                    impl->serve(*socket);
                }
            });
        }
    });
}

FakeService::~FakeService() {
    impl_->stopping = true;
    boost::system::error_code ignored;
    impl_->acceptor.cancel(ignored);
    impl_->acceptor.close(ignored);
    // Wake the accept() if it is still blocked.
    {
        asio::io_context io;
        tcp::socket poke(io);
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
    }
    impl_->thread.join();
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& s : impl_->sockets)
            s->shutdown(tcp::socket::shutdown_both, ignored);
    }
    for (auto& w : impl_->workers)
        w.join();
}

std::string FakeService::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Recorded> FakeService::requests() {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

namespace {

std::string pem_of_cert(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string pem_of_key(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                const std::string& dns_name, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        add(NID_subject_alt_name, "DNS:" + dns_name);
    }
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

}  // namespace

TestPki make_test_pki(const std::string& dns_name) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "Wandrel Test Authority", nullptr, nullptr, true, "", 1);
    X509* server = make_cert(server_key, dns_name, ca, ca_key, false, dns_name, 2);
    TestPki pki{pem_of_cert(ca), pem_of_cert(server), pem_of_key(server_key)};
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
    return pki;
}

}  // namespace wandrel::testing
