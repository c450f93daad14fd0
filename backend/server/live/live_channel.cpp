#include "backend/server/live/live_channel.hpp"

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/json_text.hpp"
#include "backend/common/log.hpp"
#include "backend/server/live/live_document.hpp"
#include "backend/server/phones/phone_sessions.hpp"
#include "backend/server/shared/records.hpp"

namespace wandrel::server {

using nlohmann::ordered_json;

namespace {

constexpr logging::Logger live_log{"wandrel.live"};

// {"type": "state", "state": document}
constexpr std::string_view STATE_HEAD = "{\"type\":\"state\",\"state\":";
constexpr std::string_view STATE_TAIL = "}";

// How long the changes of several moving phones are gathered into one
// message: their ticks share a beat, and a phone answers in well under it.
constexpr auto GATHER_TIME = std::chrono::milliseconds(40);

}  // namespace

struct LiveChannel::Gathering {
    explicit Gathering(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    bool pending = false;
    bool gone = false;
};

LiveChannel::LiveChannel(boost::asio::any_io_executor executor, LiveDocument& document,
                         PhoneSessions& phones)
    : document_(document),
      phones_(phones),
      gathering_(std::make_shared<Gathering>(std::move(executor))) {}

LiveChannel::~LiveChannel() {
    gathering_->gone = true;
    gathering_->timer.cancel();
}

void LiveChannel::touched() {
    document_.changed();
    ++quiet_changes_;
    untold_ = true;
}

std::shared_ptr<const std::string> LiveChannel::message() {
    return std::make_shared<const std::string>(document_.text(STATE_HEAD, STATE_TAIL));
}

void LiveChannel::changed() {
    document_.changed();
    untold_ = false;  // what changed quietly goes with this one
    if (client_count() == 0)
        return;
    if (phones_.in_use().size() > 1 && phones_.any_moving()) {
        if (gathering_->pending)
            return;
        gathering_->pending = true;
        gathering_->timer.expires_after(GATHER_TIME);
        gathering_->timer.async_wait([this, gathering = gathering_](boost::system::error_code) {
            if (gathering->gone)
                return;
            gathering->pending = false;
            send_changed();
        });
        return;
    }
    send_changed();
}

void LiveChannel::send_changed() {
    if (client_count() == 0)
        return;
    const std::string& kept = document_.body();
    // While something moves every tick goes out, changed or not: the page
    // takes a few silent seconds for a stalled phone.
    if (kept == sent_body_ && !phones_.any_moving())
        return;
    sent_body_ = kept;
    send(message());
}

void LiveChannel::send_to(const std::shared_ptr<WsPeer>& peer) {
    // This client may now hold a state the others were not sent: the next
    // change goes to all, whatever it is.
    if (document_.body() != sent_body_)
        sent_body_.clear();
    peer->send(message());
}

void LiveChannel::store_changed(std::string_view member) {
    send(std::make_shared<const std::string>(
        ordered_json{{"type", "store"}, {"changed", member}}.dump()));
}

void LiveChannel::received(const std::shared_ptr<WsPeer>& peer, std::string_view text) {
    read_live_message(text, {.steer =
                                 [this](const Steer& steer) {
                                     // A phone that is not in use is not steered, and nobody
                                     // is told: the channel has no answers.
                                     try {
                                         phones_.steer(steer);
                                     } catch (const std::exception&) {
                                     }
                                 },
                             .ping = [this, &peer] { send_to(peer); }});
}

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
        commands.steer(
            {.heading = number_or_null(heading),
             .active = truth(msg.value("active", ordered_json(nullptr))),
             .speed = number_or_null(speed),
             .udid = udid.is_string() ? std::optional(udid.get<std::string>()) : std::nullopt});
    } else if (*type == "ping") {
        commands.ping();
    }
}

}  // namespace wandrel::server
