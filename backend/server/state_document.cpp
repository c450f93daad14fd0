// The state document: the whole live state as the interface sees it, and
// the live channel that carries it.
#include <chrono>

#include "backend/common/clock.hpp"
#include "backend/common/json_text.hpp"
#include "backend/common/log.hpp"
#include "backend/server/app_impl.hpp"
#include "backend/server/records.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

constexpr logging::Logger live_log{"wandrel.live"};
constexpr std::string_view MESSAGE_HEAD = "{\"type\":\"state\",\"state\":";

}  // namespace

// Built once per change, written straight as text up to the value of `ts`;
// every send until the next change writes its own moment after it.
const std::string& App::Impl::state_body() {
    if (state_body_)
        return *state_body_;
    std::string out;
    out.reserve(1024);
    JsonObjectText doc(out);
    doc.member("demo", DEMO);
    {
        JsonObjectText device(doc.key("device"));
        auto text_or_null = [&](const char* name, const std::optional<std::string>& v) {
            if (v)
                device.member(name, *v);
            else
                device.member_null(name);
        };
        if (DEMO) {
            device.member("status", "connected");
            device.member_null("error");
            device.member("udid", "demo");
            device.member("ios", "demo");
            device.member_null("progress");
            device.member("reconnecting", false);
            device.member_null("notice");
            device.key("phones") += "[]";
        } else {
            const auto session = bridge->session();
            device.member("status", bridge->status_text());
            text_or_null("error", bridge->error());
            text_or_null("udid", session ? std::optional(session->udid) : std::nullopt);
            text_or_null("ios", session ? std::optional(session->ios) : std::nullopt);
            if (const auto& progress = bridge->progress()) {
                JsonObjectText bytes(device.key("progress"));
                bytes.member("done", static_cast<std::int64_t>(progress->done));
                bytes.member("total", static_cast<std::int64_t>(progress->total));
                bytes.close();
            } else {
                device.member_null("progress");
            }
            device.member("reconnecting", bridge->reconnecting());
            text_or_null("notice", bridge->notice());
            if (const auto& phones = bridge->phones()) {
                // A few entries, changed only when a phone comes or goes.
                ordered_json list = ordered_json::array();
                for (const auto& phone : *phones)
                    list.push_back(phone.as_dict());
                append_json(device.key("phones"), list);
            } else {
                device.member_null("phones");
            }
        }
        device.close();
    }
    mover->write_snapshot(doc.key("mover"));
    {
        JsonObjectText presets(doc.key("presets"));
        for (const auto& p : motion::SPEED_PRESETS)
            presets.member(p.name, p.mps);
        presets.close();
    }
    {
        JsonObjectText storage(doc.key("storage"));
        if (const auto& error = store->write_error())
            storage.member("write_error", *error);
        else
            storage.member_null("write_error");
        if (const auto& aside = store->set_aside_as())
            storage.member("set_aside", *aside);
        else
            storage.member_null("set_aside");
        storage.close();
    }
    if (download) {
        JsonObjectText fetch(doc.key("download"));
        fetch.member("state", download->state);
        fetch.member("file", download->file);
        fetch.member("done", static_cast<std::int64_t>(download->done));
        if (download->total)
            fetch.member("total", static_cast<std::int64_t>(*download->total));
        else
            fetch.member_null("total");
        if (download->error)
            fetch.member("error", *download->error);
        else
            fetch.member_null("error");
        fetch.member("source", ddi_url);
        fetch.close();
    } else {
        doc.member_null("download");
    }
    doc.key("ts");
    return state_body_.emplace(std::move(out));
}

std::string App::Impl::state_text() {
    const std::string& body = state_body();
    std::string out;
    out.reserve(body.size() + 24);
    out += body;
    append_json_number(out, unix_now());
    out += '}';
    return out;
}

std::shared_ptr<const std::string> App::Impl::state_message() {
    const std::string& body = state_body();
    std::string out;
    out.reserve(MESSAGE_HEAD.size() + body.size() + 24);
    out += MESSAGE_HEAD;
    out += body;
    append_json_number(out, unix_now());
    out += "}}";
    return std::make_shared<const std::string>(std::move(out));
}

void App::Impl::steer(std::optional<double> heading, bool active, std::optional<double> speed) {
    mover->steer(heading, active, speed);
    // No message of its own (the next tick carries it).
    state_touched();
}

void App::Impl::state_changed() {
    state_body_.reset();
    if (!server || server->client_count() == 0)
        return;
    const std::string& body = state_body();
    // While something moves every tick goes out, changed or not: the page
    // takes a few silent seconds for a stalled phone.
    const motion::Mover::Mode mode = mover->mode();
    const bool moving = mode == motion::Mover::Mode::route || mode == motion::Mover::Mode::joystick;
    if (body == sent_body_ && !moving)
        return;
    sent_body_ = body;
    server->broadcast(state_message());
}

void App::Impl::send_state(const std::shared_ptr<WsPeer>& peer) {
    // This client may now hold a state the others were not sent: the next
    // change goes to all, whatever it is.
    if (state_body() != sent_body_)
        sent_body_.clear();
    peer->send(state_message());
}

void App::Impl::on_ws_message(const std::shared_ptr<WsPeer>& peer, std::string_view text) {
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
        // Anything but a number or null here is not a steer the protocol knows.
        if (!(heading.is_null() || heading.is_number()) || !(speed.is_null() || speed.is_number()))
            return;
        steer(number_or_null(heading), truth(msg.value("active", ordered_json(nullptr))),
              number_or_null(speed));
    } else if (*type == "ping") {
        send_state(peer);
    }
}

awaitable<HttpResponse> App::Impl::api_state(HttpRequest&) {
    co_return HttpResponse{200, "application/json", state_text()};
}

}  // namespace wandrel::server
