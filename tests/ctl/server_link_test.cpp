// The client's link to the server: what it does with a server that is not
// there, never answers, falls silent on its live channel or goes away.
#include "backend/ctl/server_link.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/loopback_listener.hpp"
#include "tests/support/loopback_ports.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using wandrel::ctl::Clock;
using wandrel::ctl::Limits;
using wandrel::ctl::ServerLink;
using wandrel::testing::LoopbackListener;

// Reads what comes and answers nothing, until the client hangs up.
void read_to_the_end(int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

TEST(Limits, EachRequestHasALimitAndOnlyAGivenTimeoutOrAWaitBoundsTheWhole) {
    const auto start = Clock::now();
    struct Row {
        std::optional<double> timeout_s;
        bool waits;
        std::chrono::milliseconds request;
        std::optional<Clock::duration> whole;
    };
    const Row rows[] = {
        {std::nullopt, false, 10s, std::nullopt},
        {std::nullopt, true, 10s, 60s},
        {0.25, false, 250ms, 250ms},
        {0.25, true, 250ms, 250ms},
        {30, false, 30s, 30s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timeout_s.value_or(-1));
        const Limits limits = wandrel::ctl::limits_of(row.timeout_s, start, row.waits);
        EXPECT_EQ(limits.request, row.request);
        ASSERT_EQ(limits.whole.has_value(), row.whole.has_value());
        if (row.whole) {
            EXPECT_EQ(*limits.whole, start + *row.whole);
        }
    }
}

TEST(ServerLink, AServerThatAcceptsAndNeverAnswersRunsOutOfTime) {
    LoopbackListener silent(read_to_the_end);
    const ServerLink link(silent.port(), {200ms, std::nullopt});
    EXPECT_THROW(link.get("/api/state"), wandrel::ctl::OutOfTime);
    EXPECT_THROW(link.post("/api/stop", "{}"), wandrel::ctl::OutOfTime);
    EXPECT_THROW(link.watch([](const std::string&) {}), wandrel::ctl::OutOfTime);
}

TEST(ServerLink, TheWholeRunsEndBoundsARequestWithALongerLimit) {
    LoopbackListener silent(read_to_the_end);
    const ServerLink link(silent.port(), {1h, Clock::now() + 200ms});
    EXPECT_THROW(link.get("/api/state"), wandrel::ctl::OutOfTime);
}

// A live channel opened, then nothing more: not even the answers to pings.
TEST(ServerLink, ALiveChannelThatFallsSilentRunsOutOfTimeWithoutAnEndOfItsOwn) {
    LoopbackListener frozen([](int fd) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.assign(tcp::v4(), fd);
        websocket::stream<tcp::socket> ws(std::move(socket));
        boost::system::error_code ec;
        ws.accept(ec);
        // The listener closes the descriptor itself.
        ws.next_layer().release();
        if (!ec)
            read_to_the_end(fd);
    });
    const ServerLink link(frozen.port(), {300ms, std::nullopt});
    int messages = 0;
    EXPECT_THROW(link.watch_until(
                     [&](const std::string&) {
                         ++messages;
                         return true;
                     },
                     [] { return false; }),
                 wandrel::ctl::OutOfTime);
    EXPECT_EQ(messages, 0);
}

TEST(ServerLink, TellsAServerThatIsNotThereFromOneThatWentAway) {
    EXPECT_THROW(ServerLink(wandrel::testing::free_loopback_port()).get("/api/state"),
                 wandrel::ctl::NotRunning);
    // Accepted, then closed without a word.
    LoopbackListener closing([](int) {});
    const ServerLink link(closing.port(), {5s, std::nullopt});
    EXPECT_THROW(link.get("/api/state"), wandrel::ctl::ServerGone);
    EXPECT_THROW(link.watch([](const std::string&) {}), wandrel::ctl::ServerGone);
}

}  // namespace
