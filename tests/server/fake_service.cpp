#include "fake_service.hpp"

#include <memory>
#include <optional>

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
            while (!ec && !stopping)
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
            while (!stopping)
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
                while (!stopping)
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

}  // namespace wandrel::testing
