#pragma once

#include "backend/common/log.hpp"

namespace wandrel::device {

// The log of the bridge's work with phones, which a connect attempt's
// diagnostic report carries.
inline constexpr logging::Logger device_log{"wandrel.device"};

}  // namespace wandrel::device
