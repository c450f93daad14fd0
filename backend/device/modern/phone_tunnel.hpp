#pragma once

#include <memory>
#include <string>

#include "backend/device/imobiledevice/lockdown_client.hpp"
#include "backend/device/library.hpp"
#include "backend/device/modern/worker_pool.hpp"
#include "backend/device/wire/xpc.hpp"

namespace wandrel::device {

// The tunnel to a phone on iOS 17.4 or later: its CoreDeviceProxy service,
// reached through lockdown, and the service discovery inside, where this
// computer presents itself as `host`. `images` serve the cryptex install.
std::shared_ptr<PhoneTunnel> make_phone_tunnel(WorkerPool& workers, std::string serial,
                                               xpc::Uuid host, DiskImageSettings images);

}  // namespace wandrel::device
