// The userspace TCP stack against the kernel's, through a TUN device: what
// lwIP sends goes into the TUN, what the kernel sends comes back out.
#include "backend/device/core_device/tunnel_network.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

extern "C" {
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcpip.h>
}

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

// PHONE is the address the kernel servers bind and the TUN is opened with; OURS is given to the
// lwIP side. A connection therefore has to cross the TUN in both directions.
constexpr const char* PHONE = "fd7a:1b2c:3d4e::1";
constexpr const char* OURS = "fd7a:1b2c:3d4e::2";

// A kernel TCP server on the phone's side: echoes, or says goodbye and closes.
class KernelServer : public wandrel::testing::PhoneServer {
  public:
    // Port 0 leaves the choice to the kernel, so tests ask server.port(). start() comes last
    // because serve() reads echo_, which must be set by then.
    explicit KernelServer(bool echo) : PhoneServer(PHONE, 0), echo_(echo) { start(); }
    // Stopped here and not left to the base class: once this destructor is through, echo_ and this
    // class's serve() are gone.
    ~KernelServer() override { stop(); }

  private:
    void serve(int fd) override {
        if (!echo_) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would end the whole test program.
            send(fd, "bye", 3, MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        char buf[65536];
        ssize_t n;
        // Ends on 0, when the peer closed, and on an error alike.
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_RDWR);
    }

    bool echo_;
};

// The pump thread carries packets from the TUN to the stack, and the sink given to create()
// carries them the other way. The sink runs from io_, so nothing the stack sends reaches the TUN
// unless a test is running or polling io_.
class TunnelStack : public ::testing::Test {
  protected:
    void SetUp() override {
        // googletest calls TearDown even after a skip, which is why TearDown checks the thread,
        // the interface and the descriptor before it touches them.
        if (!wandrel::testing::private_network_refusal().empty())
            GTEST_SKIP() << wandrel::testing::private_network_refusal();
        tun_ = wandrel::testing::open_tun("wtun0", PHONE);
        interface_ = TunnelNetwork::create(io_.get_executor(), OURS, [this](std::string p) {
            // Noted before the silence check, so that probes sent to a phone that no longer
            // answers are still counted.
            note(p);
            if (silent_phone_)
                return;
            if (::write(tun_, p.data(), p.size()) < 0)
                ADD_FAILURE() << "TUN write failed";
        });
        pump_ = std::thread([this] {
            char packet[65536];
            while (!stop_) {
                // The 50 ms limit lets the thread see stop_ soon even when no packet arrives.
                pollfd pfd{tun_, POLLIN, 0};
                if (poll(&pfd, 1, 50) <= 0)
                    continue;
                // A TUN device hands over one whole packet per read, so n is the length of exactly
                // one packet.
                const ssize_t n = ::read(tun_, packet, sizeof packet);
                if (n > 0)
                    interface_->receive_packet(
                        std::string_view(packet, static_cast<std::size_t>(n)));
            }
        });
    }
    void TearDown() override {
        // The pump ends first: after the join nothing calls receive_packet on an interface that is
        // shut down, and nothing reads a closed descriptor.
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

    // Lets `seconds` of lwIP's time pass at once: its slow TCP timer, which
    // runs the keepalive, ticks twice a second.
    void let_time_pass(int seconds) {
        // At 500 ms a tick, 10 seconds are 20 calls and 60 seconds are 120.
        for (int tick = 0; tick < seconds * 1000 / TCP_SLOW_INTERVAL; ++tick) {
            // lwIP's core may be entered from a foreign thread only under this lock. It is taken
            // per tick, so the stack's other users get a turn in between.
            LOCK_TCPIP_CORE();
            tcp_slowtmr();
            UNLOCK_TCPIP_CORE();
        }
        // What the stack sent meanwhile reaches the sink.
        io_.restart();
        io_.poll();
    }

    // Keepalive probes among the TCP segments we sent: no data, one below
    // the next sequence number, so that the phone answers with an ACK.
    void note(const std::string& packet) {
        // 40 bytes of IPv6 header and at least 20 of TCP; byte 6 is the next-header field, where 6
        // means TCP. The offsets below assume no extension headers.
        if (packet.size() < 60 || packet[6] != 6)
            return;
        auto be32 = [&](std::size_t at) {
            // Through unsigned char first: a plain char of 0x80 or more could be negative and
            // would spread its sign over the upper bits.
            return static_cast<std::uint32_t>(static_cast<unsigned char>(packet[at])) << 24 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(packet[at + 1])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(packet[at + 2])) << 8 |
                   static_cast<unsigned char>(packet[at + 3]);
        };
        // The upper four bits of TCP byte 12 count 32-bit words: 0x50 gives 5 * 4 = 20 bytes, a
        // header without options.
        const std::size_t header = (static_cast<unsigned char>(packet[52]) >> 4) * 4u;
        const std::size_t data = packet.size() - 40 - header;
        const std::uint32_t seq = be32(44);
        const auto flags = static_cast<unsigned char>(packet[53]);
        // SYN and FIN take up a sequence number of their own: a SYN with sequence number 1000 and
        // no data ends at 1001.
        const std::uint32_t end = seq + static_cast<std::uint32_t>(data) + ((flags & 0x3) ? 1 : 0);
        // A plain ACK carries the next sequence number itself and so fails this test. The signed
        // difference below survives the wrap: from 0xFFFFFFFE to 5 it is 7, still forward.
        if (data == 0 && flags == 0x10 && sent_up_to_ && seq + 1 == *sent_up_to_)
            ++probes_;
        else if (!sent_up_to_ || static_cast<std::int32_t>(end - *sent_up_to_) > 0)
            sent_up_to_ = end;
    }

    asio::io_context io_;
    bool silent_phone_ = false;  // what we send is lost
    // The end of the furthest segment sent, empty before the first one. It follows a single
    // sequence, so a test that reads probes_ should open one connection.
    std::optional<std::uint32_t> sent_up_to_;
    int probes_ = 0;
    int tun_ = -1;
    std::shared_ptr<TunnelNetwork> interface_;
    // Atomic because the test's thread sets it while the pump thread reads it.
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// An empty part is the end of the stream, so the result can be shorter than `want`; it can also be
// longer, since the last part is taken whole.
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
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256
    // is 1. A piece lost or swapped on the way then shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    const std::string echoed = run([&]() -> asio::awaitable<std::string> {
        auto stream = co_await interface_->connect(PHONE, server.port(), 10s);
        // Written in pieces while the echo flows back: neither side stalls.
        std::string got;
        // 307200 bytes make seven writes, the last of 7200. Each read takes whatever has come back
        // so far, and read_all collects the rest.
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
        // The timer has already expired, so this wait completes at once and merely gives other
        // handlers a turn.
        co_await pause.async_wait(asio::use_awaitable);  // lets the reader finish
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::use_awaitable);
        // Asked without blocking: get() on a future that is not ready would block the very thread
        // this coroutine runs on.
        co_return reading.wait_for(0s) == std::future_status::ready ? reading.get()
                                                                    : std::string("still waiting");
    }());
    EXPECT_EQ(got, "");
}

TEST_F(TunnelStack, AnIdleConnectionIsProbedAndLivesWhileThePhoneAnswers) {
    KernelServer server(true);
    auto stream = run(interface_->connect(PHONE, server.port(), 10s));
    let_time_pass(10);
    EXPECT_GE(probes_, 1) << "no keepalive probe after 10 s of quiet";
    const std::string echoed = run([&]() -> asio::awaitable<std::string> {
        co_await stream->write("still there?");
        co_return co_await read_all(*stream, 12);
    }());
    EXPECT_EQ(echoed, "still there?");
    stream->close();
}

TEST_F(TunnelStack, APhoneThatStopsAnsweringIsLostAfterItsProbes) {
    KernelServer server(true);
    auto stream = run(interface_->connect(PHONE, server.port(), 10s));
    silent_phone_ = true;
    let_time_pass(60);
    EXPECT_GE(probes_, 1);
    // Lost, not merely slow: the stack gave the connection up.
    try {
        // The deadline is already due, so the read has no time to wait for anything: the error
        // must come from a connection the stack has already given up.
        run(stream->read_some(std::chrono::steady_clock::now()));
        ADD_FAILURE() << "read from a phone that is gone";
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), wandrel::device::LOST_PHONE_TEXT);
    }
}

TEST_F(TunnelStack, FailuresAreDeviceErrors) {
    KernelServer server(true);
    // A port nobody listens on is refused at once, not after the time-out.
    EXPECT_THROW(run(interface_->connect(PHONE, 1, 60s)), DeviceError);
    // The interface going down fails the open connection and new ones.
    EXPECT_THROW(run([&]() -> asio::awaitable<void> {
                     auto stream = co_await interface_->connect(PHONE, server.port(), 10s);
                     // The stream was opened before the shutdown, so the failure has to reach it
                     // through the interface.
                     interface_->shutdown();
                     co_await stream->read_some(ByteStream::never());
                 }()),
                 DeviceError);
    EXPECT_THROW(run(interface_->connect(PHONE, server.port(), 10s)), DeviceError);
    // Nobody answers at all: the deadline decides.
    EXPECT_THROW(run(interface_->connect("fd7a:1b2c:3d4e::99", 80, 300ms)), DeviceError);
}

}  // namespace
