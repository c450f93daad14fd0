#pragma once

#include <functional>
#include <memory>

#include "backend/device/core_device/core_device_proxy_link.hpp"
#include "backend/device/core_device/disk_images.hpp"
#include "backend/device/core_device/worker_pool.hpp"
#include "backend/device/library.hpp"
#include "backend/device/wire/xpc.hpp"

namespace wandrel::device {

// A connected socket to the phone's CoreDeviceProxy service (its owner
// closes it), and the pair record's host identity that its TLS asks for.
struct ProxySocket {
    int fd = -1;
    PairIdentity identity;
};
// Starts the CoreDeviceProxy service through an open lockdown session and
// connects to it. Blocking: the tunnel calls it on a worker thread.
using ProxyOpener = std::function<ProxySocket()>;

// The tunnel to a phone on iOS 17.4 or later: the CoreDeviceProxy service
// `open_proxy` reaches, and the service discovery inside, where this
// computer presents itself as `host`. `images` serve the cryptex install.
std::shared_ptr<PhoneTunnel> make_phone_tunnel(WorkerPool& workers, ProxyOpener open_proxy,
                                               xpc::Uuid host, DiskImageSettings images);

}  // namespace wandrel::device
