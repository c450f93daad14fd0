#pragma once

#include <memory>
#include <string>

#include "backend/device/library.hpp"

namespace wandrel::device {

// The simulate-location service of a phone before iOS 17, whose every
// command is a connection of its own: the connection log follows each.
class LoggedCommands : public LocationSimulation {
  public:
    LoggedCommands(std::shared_ptr<LocationSimulation> service, std::string udid)
        : service_(std::move(service)), udid_(std::move(udid)) {}
    boost::asio::awaitable<void> set(double lat, double lon) override;
    boost::asio::awaitable<void> clear() override;

  private:
    template <typename Command>
    boost::asio::awaitable<void> logged(Command command);

    std::shared_ptr<LocationSimulation> service_;
    std::string udid_;
};

}  // namespace wandrel::device
