#include "backend/platform/stop_requests.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <thread>

namespace {

using wandrel::platform::StopRequests;

// Ctrl+C and the system's request to end both reach the loop, which runs the
// stop itself.
TEST(StopRequests, RunsTheStopOnTheLoopWhenAskedToEnd) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        boost::asio::io_context io;
        std::thread::id ran_on;
        StopRequests requests(io, [&] { ran_on = std::this_thread::get_id(); });
        std::raise(signal);
        io.run();
        EXPECT_EQ(ran_on, std::this_thread::get_id());
    }
}

}  // namespace
