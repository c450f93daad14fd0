#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/ctl/server_link.hpp"

namespace wandrel::ctl {

// How the program ends: 0 done, 1 the action failed or did nothing, 2 usage,
// 3 Wandrel is not running or went away, 4 the time allowed ran out, 130
// stopped by Ctrl+C (as a shell reports SIGINT).
enum Exit : int {
    done = 0,
    failed = 1,
    usage = 2,
    not_running = 3,
    out_of_time = 4,
    interrupted = 130
};

// A message as the user reads it: without the kind of failure some of the
// server's texts begin with ("RuntimeError: ...").
std::string without_kind(std::string_view text);

// A value on the command line that does not read (a speed, a coordinate).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The server refused or could not do what was asked; the text is its own.
struct ActionFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What every verb takes.
struct Common {
    bool json = false;
    std::string phone;
};

// How a route plays, from stops or from a file, as typed.
struct RouteSettings {
    std::optional<std::string> speed;
    std::optional<std::string> roads;
    bool loop = false;
    std::optional<std::string> wait;
    std::optional<std::string> pace;
};

struct RouteRequest {
    std::vector<std::string> stops;
    RouteSettings settings;
};

struct PlayRequest {
    std::string file;
    RouteSettings settings;
    // A timed track's pace: times faster than recorded.
    std::optional<std::string> scale;
};

// The verbs, each against the running program; each prints what it did and
// throws UsageError, ActionFailed or NotRunning otherwise.
class Commands {
  public:
    Commands(const ServerLink& link, Common common) : link_(link), common_(std::move(common)) {}

    Exit status();
    // The phones attached, which are in use, which is current and whom each
    // follows.
    Exit phones();
    // Until the server answers; with `phone`, until that phone (the current
    // one when `common.phone` is empty) is connected.
    Exit wait(bool phone);
    // The phone follows `leader`, or with none follows nobody any more.
    Exit follow(const std::optional<std::string>& leader);
    Exit setup();
    Exit connect(const std::string& udid);
    Exit disconnect();
    Exit restore();
    // With `follow`, each stays until the phone has the place or the route
    // ended: Ctrl+C stops the route and ends with `interrupted`.
    Exit teleport(const std::string& where, bool follow = false);
    Exit route(const RouteRequest& request, bool follow = false);
    Exit play(const PlayRequest& request, bool follow = false);
    Exit pause(bool paused);
    Exit stop();
    Exit speed(const std::string& speed);
    // Until the server closes its live channel, or for --timeout (then
    // out_of_time, as every run whose time ran out).
    Exit watch();

  private:
    const ServerLink& link_;
    Common common_;
};

}  // namespace wandrel::ctl
