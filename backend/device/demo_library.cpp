#include "backend/device/demo_library.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/device/failure.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* DEMO_SERIAL = DEMO_OWN_UDID;

std::string demo_serial(std::size_t index) {
    return index == 0 ? DEMO_SERIAL : "demo-" + std::to_string(index + 1);
}
// As long as a real phone may take to answer a set: a route's ticks and a
// teleport still wait on the phone as they would with one.
constexpr auto DEMO_SET_TIME = std::chrono::milliseconds(10);

class DemoLocation final : public LocationSimulation {
  public:
    awaitable<void> set(double, double) override {
        asio::steady_timer wait(co_await asio::this_coro::executor, DEMO_SET_TIME);
        co_await wait.async_wait(asio::use_awaitable);
    }
    awaitable<void> clear() override { co_return; }
};

class DemoLockdown final : public Lockdown {
  public:
    explicit DemoLockdown(std::string name) : name_(std::move(name)) {}
    awaitable<std::string> value(std::string key, std::string fallback) override {
        if (key == "DeviceName")
            co_return name_;
        if (key == "ProductType")
            co_return "";
        co_return fallback;
    }
    awaitable<std::string> ios_version() override { co_return "demo"; }
    // Needs none, and says so without an exception: a demo that starts up
    // throwing would read the whole unwinding table into memory for nothing.
    awaitable<ImageRoute> mount_image(UploadProgress) override { co_return ImageRoute::mounter; }
    awaitable<ImageStatus> image_status() override { co_return ImageStatus{.mounted = true}; }
    awaitable<std::optional<bool>> developer_mode() override { co_return std::nullopt; }
    awaitable<void> reveal_developer_mode() override {
        throw bridge_failure(DEMO_HAS_NO_PHONE);
        co_return;
    }
    awaitable<std::shared_ptr<LocationSimulation>> simulate_location_service() override {
        co_return std::make_shared<DemoLocation>();
    }
    // The demo's phones take the path of phones before iOS 17.
    std::shared_ptr<PhoneTunnel> create_tunnel() override {
        throw bridge_failure(DEMO_HAS_NO_PHONE);
    }
    awaitable<void> close() override { co_return; }

  private:
    std::string name_;
};

class DemoLibrary final : public DeviceLibrary {
  public:
    explicit DemoLibrary(std::size_t phones) : phones_(phones) {}
    bool imaginary() const override { return true; }
    bool keeps_session(const std::string& serial) const override { return serial == DEMO_SERIAL; }
    awaitable<std::vector<UsbmuxEntry>> list_devices() override {
        std::vector<UsbmuxEntry> entries;
        for (std::size_t i = 0; i < phones_; ++i)
            entries.push_back({demo_serial(i), "USB"});
        co_return entries;
    }
    awaitable<std::shared_ptr<Lockdown>> open_lockdown(std::string serial,
                                                       std::optional<std::string>) override {
        for (std::size_t i = 0; i < phones_; ++i)
            if (serial == demo_serial(i))
                co_return std::make_shared<DemoLockdown>(
                    i == 0 ? "Demo iPhone" : "Demo iPhone " + std::to_string(i + 1));
        throw DeviceError(FailureKind::no_device, "No such demo phone.");
    }
    // The demo's own phone is simply there, as it always was; the others
    // are plugged in from the start.
    awaitable<void> follow_devices(std::function<void(const DeviceEvent&)> on_event) override {
        on_event(DeviceEvent{DeviceEvent::Kind::listening, "", ""});
        for (std::size_t i = 1; i < phones_; ++i)
            on_event(DeviceEvent{DeviceEvent::Kind::attached, demo_serial(i), "USB"});
        // Until cancelled, which ends the following as it ends a real one.
        asio::steady_timer forever(co_await asio::this_coro::executor,
                                   asio::steady_timer::duration::max());
        boost::system::error_code cancelled;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }

  private:
    std::size_t phones_;
};

}  // namespace

std::shared_ptr<DeviceLibrary> make_demo_library(std::size_t phones) {
    return std::make_shared<DemoLibrary>(std::clamp<std::size_t>(phones, 1, MAX_DEMO_PHONES));
}

}  // namespace wandrel::device
