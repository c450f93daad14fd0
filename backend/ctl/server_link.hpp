#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wandrel::ctl {

// Nothing listens on the port: the program is not running.
struct NotRunning : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Answer {
    unsigned status = 0;
    std::string body;
};

// Blocking requests to the running program on 127.0.0.1, one connection
// each; a connection that fails other than by refusal throws
// std::runtime_error.
class ServerLink {
  public:
    explicit ServerLink(unsigned short port) : port_(port) {}

    Answer get(std::string_view target) const;
    // `body` is JSON.
    Answer post(std::string_view target, const std::string& body) const;
    // Each text message of the live channel, until the server closes it
    // (returns) or goes away (throws).
    void watch(const std::function<void(const std::string&)>& on_message) const;

    enum class WatchEnd { closed, finished, interrupted };
    // As `watch`, until `on_message` returns false (finished) or
    // `stop_asked`, looked at a few times a second, says so (interrupted).
    WatchEnd watch_until(const std::function<bool(const std::string&)>& on_message,
                         const std::function<bool()>& stop_asked) const;

    unsigned short port() const { return port_; }

  private:
    unsigned short port_;
};

}  // namespace wandrel::ctl
