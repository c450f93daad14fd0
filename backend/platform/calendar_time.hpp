#pragma once

#include <ctime>

namespace wandrel::platform {

// A moment's calendar date and time of day, in the user's time zone or in
// UTC, without the shared buffer std::localtime and std::gmtime fill.
std::tm local_time(std::time_t moment);
std::tm utc_time(std::time_t moment);

}  // namespace wandrel::platform
