#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/ctl/server_link.hpp"

namespace wandrel::ctl {

// How the program ends: 0 done, 1 the action failed, 2 usage, 3 Wandrel is
// not running.
enum Exit : int { done = 0, failed = 1, usage = 2, not_running = 3 };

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

struct RouteRequest {
    std::vector<std::string> stops;
    std::optional<std::string> speed;
    std::optional<std::string> roads;
    bool loop = false;
    std::optional<std::string> wait;
    std::optional<std::string> pace;
};

// The verbs, each against the running program; each prints what it did and
// throws UsageError, ActionFailed or NotRunning otherwise.
class Commands {
  public:
    Commands(const ServerLink& link, Common common) : link_(link), common_(std::move(common)) {}

    Exit status();
    Exit phones();
    Exit setup();
    Exit connect(const std::string& udid);
    Exit disconnect();
    Exit restore();
    Exit teleport(const std::string& where);
    Exit route(const RouteRequest& request);
    Exit pause(bool paused);
    Exit stop();
    Exit speed(const std::string& speed);
    Exit watch();

  private:
    const ServerLink& link_;
    Common common_;
};

}  // namespace wandrel::ctl
