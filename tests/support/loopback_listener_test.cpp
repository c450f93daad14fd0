#include "tests/support/loopback_listener.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>

namespace {

using wandrel::testing::LoopbackListener;

// A connected client socket, or -1. A connection left open reads as a
// failed read on it rather than a hang.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

// What the client reads next: 0 once the listener has closed its side.
ssize_t read_one(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, 0);
}

// A connection whose handler returns is closed by the listener at once; one
// whose handler is blocked on a client that never writes is ended by stop(),
// after which nothing listens.
TEST(LoopbackListener, ClosesEachConnectionAfterItsHandlerAndStopEndsTheBlockedOnes) {
    std::promise<void> blocked;
    std::atomic<int> blocked_read{1};
    LoopbackListener listener([&](int fd) {
        char byte;
        if (::recv(fd, &byte, 1, 0) == 1 && byte == 'q')
            return;
        blocked.set_value();
        blocked_read = static_cast<int>(::recv(fd, &byte, 1, 0));
    });
    EXPECT_EQ(listener.address(), "127.0.0.1:" + std::to_string(listener.port()));

    const int done = connect_to(listener.port());
    ASSERT_GE(done, 0);
    ASSERT_EQ(::send(done, "q", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(read_one(done), 0) << "closed once its handler returned";
    ::close(done);

    const int waiting = connect_to(listener.port());
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(::send(waiting, "w", 1, MSG_NOSIGNAL), 1);
    blocked.get_future().wait();
    EXPECT_FALSE(listener.stopping());
    listener.stop();
    EXPECT_TRUE(listener.stopping());
    EXPECT_EQ(blocked_read, 0) << "the handler's read is ended by the stop";
    EXPECT_EQ(read_one(waiting), 0);
    ::close(waiting);
    EXPECT_EQ(connect_to(listener.port()), -1) << "nothing listens after the stop";
    listener.stop();  // a second stop does nothing
}

}  // namespace
