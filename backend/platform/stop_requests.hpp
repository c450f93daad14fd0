#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace wandrel::platform {

// Hears the user ask the program to end and runs `on_stop` on `io`'s loop:
// SIGINT (Ctrl+C) and SIGTERM here; on Windows, which has no SIGTERM, Ctrl+C,
// Ctrl+Break, the console window closing, log-off and shutdown. Windows ends
// the process soon after the last three: until this object is destroyed (the
// loop has ended) or that time is nearly up, the system is kept waiting.
class StopRequests {
  public:
    StopRequests(boost::asio::io_context& io, std::function<void()> on_stop);
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wandrel::platform
