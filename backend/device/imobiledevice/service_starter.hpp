#pragma once

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

namespace wandrel::device {

// What a client of one of the phone's services needs of the lockdown
// session it is started through. Blocking: call it on a worker thread.
class ServiceStarter {
  public:
    virtual ~ServiceStarter() = default;
    // Starts the service `name`; free the descriptor with
    // lockdownd_service_descriptor_free. Throws DeveloperModeError when the
    // phone refuses it because Developer Mode is off, else DeviceError.
    virtual lockdownd_service_descriptor_t start_service(const char* name) = 0;
    // The phone to connect to the started service on.
    virtual idevice_t device() const = 0;
    // Throws DeveloperModeError when the phone says Developer Mode is off:
    // what a refusal that names no reason may mean.
    virtual void check_developer_mode() = 0;
};

}  // namespace wandrel::device
