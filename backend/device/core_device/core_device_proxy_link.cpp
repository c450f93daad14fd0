#include "core_device_proxy_link.hpp"

#include <deque>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "backend/device/core_device/tunnel_network.hpp"
#include "backend/device/failure.hpp"
#include "backend/platform/handed_socket.hpp"
#include "backend/platform/socket_copy.hpp"

namespace wandrel::device {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr auto CONNECT_TIME = std::chrono::seconds(10);
constexpr std::size_t READ_CHUNK = 64 * 1024;

using TlsStream = ssl::stream<platform::HandedSocket>;

ssl::context make_context(const PairIdentity& identity) {
    ssl::context context(ssl::context::tls_client);
    try {
        context.use_certificate(asio::buffer(identity.host_certificate), ssl::context::pem);
        context.use_private_key(asio::buffer(identity.host_private_key), ssl::context::pem);
    } catch (const boost::system::system_error&) {
        throw DeviceError(FailureKind::not_trusted,
                          "The pairing record for this phone is unreadable; pair it again.");
    }
    // Pair records carry the phone's own self-made certificates, which
    // today's default security level refuses; the phone is reached over the
    // usbmuxd socket, and the pairing itself is what authenticates both.
    SSL_CTX_set_security_level(context.native_handle(), 0);
    context.set_verify_mode(ssl::verify_none);
    return context;
}

class TlsProxyLink : public CoreDeviceProxyLink, public std::enable_shared_from_this<TlsProxyLink> {
  public:
    TlsProxyLink(asio::any_io_executor executor, int fd, const PairIdentity& identity)
        : context_(make_context(identity)),
          stream_(platform::take_handed_socket(executor, fd), context_) {}

    awaitable<void> start(ByteStream::Deadline deadline) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, deadline);
        auto work = [this]() -> awaitable<std::string> {
            co_await stream_.async_handshake(ssl::stream_base::client, asio::use_awaitable);
            co_await asio::async_write(stream_, asio::buffer(cdtunnel::encode_request()),
                                       asio::use_awaitable);
            std::string answer;
            for (;;) {
                const auto size = cdtunnel::framed_size(answer);
                if (size && answer.size() >= *size)
                    break;
                char chunk[4096];
                const std::size_t n =
                    co_await stream_.async_read_some(asio::buffer(chunk), asio::use_awaitable);
                answer.append(chunk, n);
            }
            co_return answer;
        };
        std::string answer;
        try {
            auto result = co_await (work() || timer.async_wait(asio::use_awaitable));
            if (result.index() == 1)
                throw DeviceError(SLOW_PHONE_TEXT);
            answer = std::get<0>(std::move(result));
        } catch (const DeviceError&) {
            throw;
        } catch (const std::exception& e) {
            throw DeviceError(std::string("The phone refused the tunnel: ") + e.what());
        }
        try {
            const std::size_t size = *cdtunnel::framed_size(answer);
            parameters_ = cdtunnel::parse_response(answer.substr(0, size));
            inbox_ = answer.substr(size);
        } catch (const std::runtime_error& e) {
            throw DeviceError(std::string("The phone refused the tunnel: ") + e.what());
        }
        std::weak_ptr<TlsProxyLink> weak = weak_from_this();
        network_ = TunnelNetwork::create(executor, parameters_.address, [weak](std::string packet) {
            if (auto self = weak.lock())
                self->send_packet(std::move(packet));
        });
        deliver_packets();
        asio::co_spawn(executor, read_loop(shared_from_this()), asio::detached);
    }

    const cdtunnel::Parameters& parameters() const override { return parameters_; }

    awaitable<std::shared_ptr<ByteStream>> connect(std::uint16_t port) override {
        if (lost_ || !network_)
            throw DeviceError(LOST_PHONE_TEXT);
        return network_->connect(
            parameters_.server_address, port,
            std::chrono::duration_cast<std::chrono::milliseconds>(CONNECT_TIME));
    }

    bool lost() const override { return lost_; }

    void on_lost(std::function<void()> listener) override { on_lost_ = std::move(listener); }

    awaitable<void> flush(std::chrono::milliseconds limit) override {
        const auto until = std::chrono::steady_clock::now() + limit;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // At least one turn of the loop: packets the stack has just handed
        // over are still on their way to the queue.
        do {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        } while ((writing_ || !outbox_.empty()) && !lost_ &&
                 std::chrono::steady_clock::now() < until);
    }

    void close() override {
        lost_ = true;
        if (network_)
            network_->shutdown();
        boost::system::error_code ignored;
        stream_.next_layer().close(ignored);
    }

  private:
    // Cuts whole packets out of what arrived and hands them to the stack.
    void deliver_packets() {
        std::size_t at = 0;
        for (;;) {
            const auto size = cdtunnel::ipv6_packet_size(std::string_view(inbox_).substr(at));
            if (!size || inbox_.size() - at < *size)
                break;
            network_->receive_packet(std::string_view(inbox_).substr(at, *size));
            at += *size;
        }
        inbox_.erase(0, at);
    }

    static awaitable<void> read_loop(std::shared_ptr<TlsProxyLink> self) {
        std::string chunk(READ_CHUNK, '\0');
        try {
            while (!self->lost_) {
                const std::size_t n = co_await self->stream_.async_read_some(asio::buffer(chunk),
                                                                             asio::use_awaitable);
                self->inbox_.append(chunk, 0, n);
                self->deliver_packets();
            }
        } catch (const std::exception&) {
        }
        self->end_by_phone();
    }

    // Our own close() has set `lost_` before the socket fails under it.
    void end_by_phone() {
        if (lost_)
            return;
        close();
        if (auto told = std::exchange(on_lost_, nullptr))
            told();
    }

    // One packet per write, in the order the stack sent them.
    void send_packet(std::string packet) {
        if (lost_)
            return;
        outbox_.push_back(std::move(packet));
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(stream_.get_executor(), write_loop(shared_from_this()), asio::detached);
        }
    }

    static awaitable<void> write_loop(std::shared_ptr<TlsProxyLink> self) {
        try {
            while (!self->outbox_.empty() && !self->lost_) {
                co_await asio::async_write(self->stream_, asio::buffer(self->outbox_.front()),
                                           asio::use_awaitable);
                self->outbox_.pop_front();
            }
        } catch (const std::exception&) {
            self->end_by_phone();
        }
        self->outbox_.clear();
        self->writing_ = false;
    }

    ssl::context context_;
    TlsStream stream_;
    cdtunnel::Parameters parameters_;
    std::shared_ptr<TunnelNetwork> network_;
    std::string inbox_;
    std::deque<std::string> outbox_;
    bool writing_ = false;
    bool lost_ = false;
    std::function<void()> on_lost_;
};

}  // namespace

awaitable<std::shared_ptr<CoreDeviceProxyLink>> CoreDeviceProxyLink::open(
    int socket_fd, PairIdentity identity, ByteStream::Deadline deadline) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<TlsProxyLink> tunnel;
    try {
        tunnel = std::make_shared<TlsProxyLink>(executor, socket_fd, identity);
    } catch (...) {
        platform::close_socket(socket_fd);
        throw;
    }
    try {
        co_await tunnel->start(deadline);
    } catch (...) {
        tunnel->close();
        throw;
    }
    co_return tunnel;
}

}  // namespace wandrel::device
