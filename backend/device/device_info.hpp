#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "backend/device/library.hpp"

namespace wandrel::device {

// One phone as a listing found it.
struct DeviceInfo {
    std::string udid;
    std::string name;
    std::string ios;  // "?" when the phone could not be asked
    std::string model;
    std::string connection;
    bool imaginary = false;  // a demo phone

    nlohmann::ordered_json as_dict() const;
    // As a connect answers it: a demo phone only by udid, name and iOS.
    nlohmann::ordered_json as_connected_dict() const;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// The phone as its lockdown describes it: name, iOS version and model.
// Throws what the client throws.
boost::asio::awaitable<DeviceInfo> describe_phone(Lockdown& lockdown, UsbmuxEntry entry);

// "17.4.1" -> {17, 4, 1}; a piece that is not a whole number counts as 0.
std::vector<long long> ver_tuple(std::string_view text);

// How a phone's position is set, by its iOS version.
enum class IosPath {
    legacy,        // before 17.0: the developer simulate-location service
    admin_tunnel,  // 17.0 to 17.3: refused, their tunnel needs administrator rights
    modern,        // 17.4 and later: the userspace tunnel
};
IosPath ios_path(std::string_view ios);

}  // namespace wandrel::device
