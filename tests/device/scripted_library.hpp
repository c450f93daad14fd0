#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backend/device/bridge.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/library.hpp"

namespace wandrel::testing {

// One phone as a ScriptedLibrary plays it.
struct ScriptedPhone {
    std::string serial, connection = "USB", name = "Ann's iPhone", ios = "16.7.2",
                        model = "iPhone12,1";
    bool query_fails = false;
    std::optional<device::FailureKind> refuses;  // what opening its lockdown client meets
    std::optional<bool> developer_mode;          // none: before iOS 16
    device::ImageStatus image{false, "the developer disk image for iOS 16.4", std::nullopt};
    std::uint64_t upload = 0;  // bytes the mount uploads, reported as it goes
    device::ImageRoute route = device::ImageRoute::mounter;  // what the mount answers
};

// A device library that follows a script: which phones are attached, which
// step fails with what, and where to stall. It writes down every step and
// the bridge's status at that moment.
class ScriptedLibrary : public device::DeviceLibrary {
  public:
    explicit ScriptedLibrary(boost::asio::io_context& io) : io_(io) {}

    std::vector<ScriptedPhone> phones;
    bool usbmuxd_down = false;
    std::map<std::string, std::function<void()>> fail;  // step -> throws
    std::string stall_at;                               // step that waits for release()
    std::vector<std::string> journal;
    std::map<std::string, std::string> status_at;  // step -> bridge status then
    const device::Bridge* bridge = nullptr;
    std::vector<std::array<double, 2>> fixes;  // positions the phones were given
    int subscriptions = 0;                     // follow_devices calls

    // Lets the stalled step go on.
    void release();
    // Notes `name` (and the bridge's status), stalls or fails as scripted.
    boost::asio::awaitable<void> step(std::string name);

    boost::asio::awaitable<std::vector<device::UsbmuxEntry>> list_devices() override;
    boost::asio::awaitable<std::shared_ptr<device::Lockdown>> open_lockdown(
        std::string serial, std::optional<std::string> connection) override;
    // usbmuxd's subscription: the test plays the events and ends it.
    boost::asio::awaitable<void> follow_devices(
        std::function<void(const device::DeviceEvent&)> on_event) override;
    void plug(const std::string& serial);
    void unplug(const std::string& serial);
    // Ends the subscription as usbmuxd going away does.
    void drop_subscription();
    // The phone ends the open tunnel, as iOS 26.5 was seen to do a few
    // seconds after opening one.
    void end_tunnel();
    std::function<void()> tunnel_ended;  // the open tunnel's listener

  private:
    boost::asio::io_context& io_;
    std::optional<boost::asio::steady_timer> gate_;
    std::optional<boost::asio::steady_timer> subscribed_;
    std::function<void(const device::DeviceEvent&)> listener_;
    bool dropped_ = false;
};

// A scripted failure of the given kind.
template <typename Kind = device::DeviceError>
std::function<void()> fails_with(device::FailureKind kind, std::string text) {
    return [=] { throw Kind(kind, text); };
}

}  // namespace wandrel::testing
