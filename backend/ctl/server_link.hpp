#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wandrel::ctl {

// Nothing listens on the port: the program is not running.
struct NotRunning : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The program was there and went away (killed, or shut down) mid-way.
struct ServerGone : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The time allowed ran out: the program did not answer a request, its live
// channel fell silent, or what was waited for did not come.
struct OutOfTime : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Clock = std::chrono::steady_clock;

// How long a run may take: each request (and each silence of the live
// channel) within `request`, and everything by `whole` when there is one.
struct Limits {
    std::chrono::milliseconds request;
    std::optional<Clock::time_point> whole;
};

// The limits of a run that began at `start`: `--timeout` when given bounds
// each request and the whole run. Without it each request has
// DEFAULT_REQUEST_LIMIT, a route followed has no end of its own, and a run
// that `waits` for the server or a phone ends after DEFAULT_WAIT_LIMIT.
inline constexpr std::chrono::seconds DEFAULT_REQUEST_LIMIT{10};
inline constexpr std::chrono::seconds DEFAULT_WAIT_LIMIT{60};
Limits limits_of(std::optional<double> timeout_s, Clock::time_point start, bool waits = false);

struct Answer {
    unsigned status = 0;
    std::string body;
};

// Blocking requests to the running program on 127.0.0.1, one connection
// each, within the limits; a connection that fails otherwise throws
// std::runtime_error.
class ServerLink {
  public:
    explicit ServerLink(unsigned short port, Limits limits = {DEFAULT_REQUEST_LIMIT, {}})
        : port_(port), limits_(limits) {}

    Answer get(std::string_view target) const;
    // `body` is JSON.
    Answer post(std::string_view target, const std::string& body) const;
    // Each text message of the live channel, until the server closes it
    // (returns) or goes away (throws).
    void watch(const std::function<void(const std::string&)>& on_message) const;

    enum class WatchEnd { closed, finished, interrupted, out_of_time };
    // As `watch`, until `on_message` returns false (finished), `stop_asked`,
    // looked at a few times a second, says so (interrupted), or the whole
    // run's time is up (out_of_time). A channel silent for longer than a
    // request may take, pings included, throws OutOfTime.
    WatchEnd watch_until(const std::function<bool(const std::string&)>& on_message,
                         const std::function<bool()>& stop_asked) const;

    unsigned short port() const { return port_; }
    const Limits& limits() const { return limits_; }
    // What `OutOfTime` says of a request, for those that wait on their own.
    std::string no_answer_text() const;

  private:
    unsigned short port_;
    Limits limits_;
};

}  // namespace wandrel::ctl
