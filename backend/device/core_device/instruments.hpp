#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "backend/device/core_device/remote_discovery.hpp"
#include "backend/device/library.hpp"

namespace wandrel::device {

inline constexpr const char* INSTRUMENTS_SERVICE = "com.apple.instruments.dtservicehub";
inline constexpr const char* LOCATION_SIMULATION_IDENTIFIER =
    "com.apple.instruments.server.services.LocationSimulation";

// How long the phone gets to publish its DTX capabilities.
inline constexpr std::chrono::milliseconds CAPABILITIES_WAIT{15000};

// The developer-instruments channel over DTX at `port` of the phone's
// service discovery. Entering it connects and opens DTX, waiting up to
// `capabilities_wait` for the phone's capabilities; its location channel
// sets and stops the simulated position.
std::shared_ptr<InstrumentsChannel> make_instruments_channel(
    ServiceConnector connect, std::uint16_t port,
    std::chrono::milliseconds capabilities_wait = CAPABILITIES_WAIT);

}  // namespace wandrel::device
