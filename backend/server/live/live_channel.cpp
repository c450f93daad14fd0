#include "backend/server/live/live_channel.hpp"

#include <nlohmann/json.hpp>

#include "backend/common/json_text.hpp"
#include "backend/common/log.hpp"
#include "backend/server/shared/records.hpp"

namespace wandrel::server {

using nlohmann::ordered_json;

namespace {

constexpr logging::Logger live_log{"wandrel.live"};

}  // namespace

void read_live_message(std::string_view text, const LiveCommands& commands) {
    if (nested_deeper_than(text)) {
        live_log.warning("ignored a live message nested too deep");
        return;
    }
    const ordered_json msg = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!msg.is_object())
        return;
    const auto type = msg.find("type");
    if (type == msg.end() || !type->is_string())
        return;
    if (*type == "steer") {
        const ordered_json heading = msg.value("heading", ordered_json(nullptr));
        const ordered_json speed = msg.value("speed", ordered_json(nullptr));
        const ordered_json udid = msg.value("udid", ordered_json(nullptr));
        // Anything but a number or null here is not a steer the protocol
        // knows, nor a phone that is not named by text.
        if (!(heading.is_null() || heading.is_number()) ||
            !(speed.is_null() || speed.is_number()) || !(udid.is_null() || udid.is_string()))
            return;
        commands.steer(number_or_null(heading), truth(msg.value("active", ordered_json(nullptr))),
                       number_or_null(speed),
                       udid.is_string() ? std::optional(udid.get<std::string>()) : std::nullopt);
    } else if (*type == "ping") {
        commands.ping();
    }
}

std::string store_message(std::string_view member) {
    return ordered_json{{"type", "store"}, {"changed", member}}.dump();
}

}  // namespace wandrel::server
