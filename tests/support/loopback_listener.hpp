#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wandrel::testing {

// A TCP listener on 127.0.0.1 at a free port for the fakes: one thread
// accepts, one thread serves each connection. stop() ends it in one order:
// the listening socket first, so that nothing new comes in; then every open
// connection, so that handlers blocked on one return; then the threads are
// joined.
class LoopbackListener {
  public:
    // Serves one connection and returns when done with it; the listener
    // closes the descriptor afterwards, so the handler never does.
    using Serve = std::function<void(int fd)>;

    // Throws std::runtime_error when no port can be had.
    explicit LoopbackListener(Serve serve);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:port".
    std::string address() const;
    // Set from the moment stop() begins, for handlers that wait on their own.
    bool stopping() const { return stopping_; }
    // Idempotent; the destructor calls it.
    void stop();

  private:
    void accept_loop();

    Serve serve_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_;  // connections whose handler has not returned
    std::vector<std::thread> connections_;
};

}  // namespace wandrel::testing
