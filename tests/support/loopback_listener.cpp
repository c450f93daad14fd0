#include "tests/support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace wandrel::testing {

LoopbackListener::LoopbackListener(Serve serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error("loopback listener: no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listener_);
        throw std::runtime_error("loopback listener: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() {
    stop();
}

std::string LoopbackListener::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void LoopbackListener::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping_) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
        connections_.emplace_back([this, fd] {
            serve_(fd);
            // Closed under the lock: stop() must never end a descriptor whose
            // number has gone on to some other socket.
            std::lock_guard lock(mutex_);
            std::erase(open_, fd);
            ::close(fd);
        });
    }
}

void LoopbackListener::stop() {
    if (stopping_.exchange(true))
        return;
    // Shutting the listening socket down wakes the blocked accept; it is
    // closed only once its thread is gone.
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        for (const int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
        connections.swap(connections_);
    }
    for (auto& thread : connections)
        thread.join();
}

}  // namespace wandrel::testing
