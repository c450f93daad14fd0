#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "backend/device/library.hpp"

namespace wandrel::testing {

// Several phones that open at once (legacy or 17.4+ by their iOS version),
// each with its own record of what it was told. The test plugs and pulls
// them, and can make one phone's sets hang (a phone that stopped answering)
// to show that the others do not wait for it. Safe to read from the test's
// thread while the server runs on its own.
class FakePhones : public device::DeviceLibrary {
  public:
    struct Phone {
        std::string udid;
        std::string ios = "17.5";
        std::string name = "Test iPhone";
    };
    explicit FakePhones(std::vector<Phone> phones);

    // What one phone was told: every position set, and how many clears.
    struct Record {
        std::vector<std::array<double, 2>> fixes;
        int clears = 0;
        int opened = 0;
    };
    Record record(const std::string& udid) const;

    // From the test's thread: pulls a phone out or plugs it back in.
    void plug(const std::string& udid, bool in);
    // From the test's thread: the phone's sets hang until released.
    void hang_sets(const std::string& udid, bool hang);
    // Its next opening hangs until released (hang_opening(udid, false)).
    void hang_opening(const std::string& udid, bool hang);

    boost::asio::awaitable<std::vector<device::UsbmuxEntry>> list_devices() override;
    boost::asio::awaitable<std::shared_ptr<device::Lockdown>> open_lockdown(
        std::string serial, std::optional<std::string> connection) override;
    boost::asio::awaitable<void> follow_devices(
        std::function<void(const device::DeviceEvent&)> on_event) override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace wandrel::testing
