#pragma once

#include <memory>
#include <string>

#include <libimobiledevice/service.h>

#include "backend/device/core_device/worker_pool.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/imobiledevice/lockdown_client.hpp"
#include "backend/device/library.hpp"

namespace wandrel::device {

inline constexpr const char* SIMULATE_LOCATION_SERVICE = "com.apple.dt.simulatelocation";

// A refusal of the service connection to the simulate-location service.
DeviceError location_service_failure(service_error_t code);

// The developer simulate-location service: raw bytes, no answers. The phone
// takes one command per connection and may drop or ignore what follows, so
// each set and clear gets a lockdown session and a service connection of its
// own, both closed once it is written. The position stays after the close.
// (A lockdown session kept open for them would not do: the phone closes one
// that has been quiet for a minute.)
class SimulateLocation : public LocationSimulation {
  public:
    SimulateLocation(WorkerPool& workers, std::shared_ptr<PhoneHandle> phone)
        : workers_(workers), phone_(std::move(phone)) {}

    boost::asio::awaitable<void> set(double lat, double lon) override;
    boost::asio::awaitable<void> clear() override;

  private:
    // Blocking: on a worker thread.
    void send_once(const std::string& bytes);

    WorkerPool& workers_;
    std::shared_ptr<PhoneHandle> phone_;
};

}  // namespace wandrel::device
