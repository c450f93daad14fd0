#include "fake_service.hpp"

#include <unistd.h>

#include <memory>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/loopback_listener.hpp"

namespace wandrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct FakeService::Impl {
    Script script;
    std::optional<ssl::context> tls;
    std::mutex mutex;
    std::vector<Recorded> requests;
    std::optional<LoopbackListener> listener;

    bool stopping() const { return listener->stopping(); }

    void serve_connection(int fd) {
        // The socket has a copy of the descriptor to own: the listener
        // closes its own, and ends the connection through it at stop.
        asio::io_context io;
        tcp::socket socket(io, tcp::v4(), ::dup(fd));
        if (tls) {
            ssl::stream<tcp::socket&> secure(socket, *tls);
            boost::system::error_code ec;
            secure.handshake(ssl::stream_base::server, ec);
            if (!ec)
                serve(secure);
        } else {
            serve(socket);
        }
    }

    // An answer written by hand, for bodies that do not match their length
    // or stop halfway.
    template <typename Stream>
    void send_raw(Stream& stream, const Scripted& answer) {
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) +
                           " Scripted\r\nContent-Type: application/octet-stream\r\n"
                           "Connection: close\r\n";
        if (!answer.endless)
            head += "Content-Length: " +
                    std::to_string(answer.announced_length.value_or(answer.body.size())) + "\r\n";
        for (const auto& [name, value] : answer.headers)
            head += name + ": " + value + "\r\n";
        head += "\r\n";
        const std::string body =
            answer.stall_after ? answer.body.substr(0, *answer.stall_after) : answer.body;
        boost::system::error_code ec;
        if (answer.endless) {
            asio::write(stream, asio::buffer(head), ec);
            while (!ec && !stopping())
                asio::write(stream, asio::buffer(body), ec);
        } else if (answer.pace.count() > 0) {
            asio::write(stream, asio::buffer(head), ec);
            const std::size_t piece = body.size() / 10 + 1;
            for (std::size_t at = 0; at < body.size() && !ec; at += piece) {
                std::this_thread::sleep_for(answer.pace);
                asio::write(stream, asio::buffer(body.substr(at, piece)), ec);
            }
        } else {
            asio::write(stream, asio::buffer(head + body), ec);
        }
        if (answer.stall_after) {
            while (!stopping())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return;
        }
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
    }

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
                                    std::string(req[http::field::host]),
                                    std::string(req.method_string()), req.body()});
            }
            const Scripted answer = script(target);
            if (answer.hang) {
                while (!stopping())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return;
            }
            std::this_thread::sleep_for(answer.delay);
            if (answer.announced_length || answer.stall_after || answer.pace.count() > 0 ||
                answer.endless) {
                send_raw(stream, answer);
                return;
            }
            http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
            res.set(http::field::content_type, "application/json");
            for (const auto& [name, value] : answer.headers)
                res.set(name, value);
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
    impl_->listener.emplace([impl = impl_.get()](int fd) { impl->serve_connection(fd); });
    port_ = impl_->listener->port();
}

FakeService::~FakeService() {
    impl_->listener->stop();
}

std::string FakeService::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Recorded> FakeService::requests() {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace wandrel::testing
