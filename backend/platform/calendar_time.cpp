#include "backend/platform/calendar_time.hpp"

namespace wandrel::platform {

#if defined(_WIN32)

std::tm local_time(std::time_t moment) {
    std::tm parts{};
    ::localtime_s(&parts, &moment);
    return parts;
}

std::tm utc_time(std::time_t moment) {
    std::tm parts{};
    ::gmtime_s(&parts, &moment);
    return parts;
}

#else

std::tm local_time(std::time_t moment) {
    std::tm parts{};
    ::localtime_r(&moment, &parts);
    return parts;
}

std::tm utc_time(std::time_t moment) {
    std::tm parts{};
    ::gmtime_r(&moment, &parts);
    return parts;
}

#endif

}  // namespace wandrel::platform
