// The userspace TCP stack against the kernel's, through a TUN device: what
// lwIP sends goes into the TUN, what the kernel sends comes back out.
#include "backend/device/modern/tunnel_network.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/device/failure.hpp"
#include "tests/device/fake_phone_services.hpp"
#include "tests/device/private_network.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
using wandrel::testing::run_to_completion;
using namespace std::chrono_literals;
using wandrel::device::ByteStream;
using wandrel::device::DeviceError;
using wandrel::device::TunnelNetwork;

constexpr const char* PHONE = "fd7a:1b2c:3d4e::1";
constexpr const char* OURS = "fd7a:1b2c:3d4e::2";

// A kernel TCP server on the phone's side: echoes, or says goodbye and closes.
class KernelServer : public wandrel::testing::PhoneServer {
  public:
    explicit KernelServer(bool echo) : PhoneServer(PHONE, 0), echo_(echo) { start(); }
    ~KernelServer() override { stop(); }

  private:
    void serve(int fd) override {
        if (!echo_) {
            send(fd, "bye", 3, MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_RDWR);
    }

    bool echo_;
};

class TunnelStack : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!wandrel::testing::private_network_refusal().empty())
            GTEST_SKIP() << wandrel::testing::private_network_refusal();
        tun_ = wandrel::testing::open_tun("wtun0", PHONE);
        interface_ = TunnelNetwork::create(io_.get_executor(), OURS, [this](std::string p) {
            if (::write(tun_, p.data(), p.size()) < 0)
                ADD_FAILURE() << "TUN write failed";
        });
        pump_ = std::thread([this] {
            char packet[65536];
            while (!stop_) {
                pollfd pfd{tun_, POLLIN, 0};
                if (poll(&pfd, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::read(tun_, packet, sizeof packet);
                if (n > 0)
                    interface_->receive_packet(
                        std::string_view(packet, static_cast<std::size_t>(n)));
            }
        });
    }
    void TearDown() override {
        stop_ = true;
        if (pump_.joinable())
            pump_.join();
        if (interface_)
            interface_->shutdown();
        if (tun_ >= 0)
            close(tun_);
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return run_to_completion(io_, std::move(task));
    }

    asio::io_context io_;
    int tun_ = -1;
    std::shared_ptr<TunnelNetwork> interface_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

asio::awaitable<std::string> read_all(ByteStream& stream, std::size_t want) {
    std::string got;
    while (got.size() < want) {
        std::string part = co_await stream.read_some(ByteStream::never());
        if (part.empty())
            break;
        got += part;
    }
    co_return got;
}

TEST_F(TunnelStack, CarriesBulkDataBothWays) {
    KernelServer server(true);
    std::string data(300 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    const std::string echoed = run([&]() -> asio::awaitable<std::string> {
        auto stream = co_await interface_->connect(PHONE, server.port(), 10s);
        // Written in pieces while the echo flows back: neither side stalls.
        std::string got;
        for (std::size_t at = 0; at < data.size(); at += 50000) {
            co_await stream->write(data.substr(at, 50000));
            got += co_await stream->read_some(ByteStream::never());
        }
        got += co_await read_all(*stream, data.size() - got.size());
        stream->close();
        co_return got;
    }());
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data);
}

TEST_F(TunnelStack, PeerClosingIsTheEndOfTheStream) {
    KernelServer server(false);
    const auto [first, then] = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto stream = co_await interface_->connect(PHONE, server.port(), 10s);
        std::string first = co_await read_all(*stream, 3);
        std::string then = co_await stream->read_some(ByteStream::never());
        co_return std::pair{first, then};
    }());
    EXPECT_EQ(first, "bye");
    EXPECT_EQ(then, "");
}

TEST_F(TunnelStack, ClosingEndsAReadThatIsWaiting) {
    KernelServer server(true);
    const std::string got = run([&]() -> asio::awaitable<std::string> {
        auto stream = co_await interface_->connect(PHONE, server.port(), 10s);
        auto reading = asio::co_spawn(co_await asio::this_coro::executor,
                                      stream->read_some(ByteStream::never()), asio::use_future);
        asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
        stream->close();
        co_await pause.async_wait(asio::use_awaitable);  // lets the reader finish
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_return reading.wait_for(0s) == std::future_status::ready ? reading.get()
                                                                    : std::string("still waiting");
    }());
    EXPECT_EQ(got, "");
}

TEST_F(TunnelStack, FailuresAreDeviceErrors) {
    KernelServer server(true);
    // A port nobody listens on is refused at once, not after the time-out.
    EXPECT_THROW(run(interface_->connect(PHONE, 1, 60s)), DeviceError);
    // The interface going down fails the open connection and new ones.
    EXPECT_THROW(run([&]() -> asio::awaitable<void> {
                     auto stream = co_await interface_->connect(PHONE, server.port(), 10s);
                     interface_->shutdown();
                     co_await stream->read_some(ByteStream::never());
                 }()),
                 DeviceError);
    EXPECT_THROW(run(interface_->connect(PHONE, server.port(), 10s)), DeviceError);
    // Nobody answers at all: the deadline decides.
    EXPECT_THROW(run(interface_->connect("fd7a:1b2c:3d4e::99", 80, 300ms)), DeviceError);
}

}  // namespace
