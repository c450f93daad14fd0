#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/device/bridge.hpp"
#include "backend/device/library.hpp"
#include "backend/platform/usbmuxd_address.hpp"

namespace wandrel::device {

// One thing a phone needs before it can be moved, and where it stands.
struct SetupStep {
    enum class State { ok, to_do, failed };
    std::string
        id;  // "usbmuxd", "phone", "trust", "ios", "developer_mode", "disk_image", "signing"
    std::string title;
    State state = State::to_do;
    std::string detail;              // one line in plain words
    std::optional<std::string> fix;  // what the user does about it
    // A button the program offers: "reveal_developer_mode" or "download_image".
    std::optional<std::string> action;
};

// "ok", "to do" or "failed".
std::string_view state_text(SetupStep::State state);
// The label of an action's button.
std::string_view action_label(std::string_view action);
// What a step is, in one plain sentence, for someone who has not met it yet.
std::string_view step_about(std::string_view id);

struct SetupReport {
    bool ready = false;
    std::optional<DeviceInfo> phone;
    std::vector<SetupStep> steps;  // always all of them, in the order above
    // Instead of the steps, when there is nothing to check (the demo).
    std::optional<std::string> note;
};

// Walks what a phone needs, in order, and asks the phone where it is not
// sure; a step that can't be known before an earlier one is done is "to do".
// With no udid the first phone attached is checked. `installed` tells
// whether usbmuxd is there at all when it does not answer.
boost::asio::awaitable<SetupReport> check_setup(
    DeviceLibrary& library, std::optional<std::string> udid,
    std::function<bool()> installed = platform::usbmuxd_installed);

// What the user reads after the Developer Mode switch was revealed.
extern const char* const DEVELOPER_MODE_REVEALED;

}  // namespace wandrel::device
