#include "backend/device/device_info.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace wandrel::device {

nlohmann::ordered_json DeviceInfo::as_dict() const {
    return {
        {"udid", udid}, {"name", name}, {"ios", ios}, {"model", model}, {"connection", connection}};
}

nlohmann::ordered_json DeviceInfo::as_connected_dict() const {
    if (imaginary)
        return {{"udid", udid}, {"name", name}, {"ios", ios}};
    return as_dict();
}

boost::asio::awaitable<DeviceInfo> describe_phone(Lockdown& lockdown, UsbmuxEntry entry) {
    DeviceInfo info{std::move(entry.serial), "", "", "", std::move(entry.connection)};
    info.name = co_await lockdown.value("DeviceName", "iPhone");
    info.ios = co_await lockdown.ios_version();
    info.model = co_await lockdown.value("ProductType", "");
    co_return info;
}

std::vector<long long> ver_tuple(std::string_view text) {
    std::vector<long long> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        long long n = 0;
        const bool numeric = !piece.empty() && piece.size() <= 18 &&
                             std::all_of(piece.begin(), piece.end(),
                                         [](unsigned char c) { return std::isdigit(c); });
        if (numeric)
            for (char c : piece)
                n = n * 10 + (c - '0');
        parts.push_back(n);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

IosPath ios_path(std::string_view ios) {
    const auto version = ver_tuple(ios);
    if (version < std::vector<long long>{17, 0})
        return IosPath::legacy;
    if (version < std::vector<long long>{17, 4})
        return IosPath::admin_tunnel;
    return IosPath::modern;
}

}  // namespace wandrel::device
