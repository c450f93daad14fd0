#include "backend/server/live_state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/clock.hpp"
#include "backend/common/json_text.hpp"
#include "backend/device/bridge.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/http_server.hpp"
#include "backend/server/image_fetch.hpp"
#include "backend/server/phone_sessions.hpp"
#include "backend/server/replies.hpp"
#include "backend/server/store.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view MESSAGE_HEAD = "{\"type\":\"state\",\"state\":";

void text_or_null(JsonObjectText& object, const char* name, const std::optional<std::string>& v) {
    if (v)
        object.member(name, *v);
    else
        object.member_null(name);
}

// A phone's status as the bridge to it tells; `phones`, the phones attached,
// only in the current phone's block.
void write_device(JsonObjectText& device, const device::Bridge& bridge,
                  const device::Bridge* phones_of) {
    const auto session = bridge.session();
    device.member("status", bridge.status_text());
    text_or_null(device, "error", bridge.error());
    text_or_null(device, "udid", session ? std::optional(session->udid) : std::nullopt);
    text_or_null(device, "ios", session ? std::optional(session->ios) : std::nullopt);
    if (const auto& progress = bridge.progress()) {
        JsonObjectText bytes(device.key("progress"));
        bytes.member("done", static_cast<std::int64_t>(progress->done));
        bytes.member("total", static_cast<std::int64_t>(progress->total));
        bytes.close();
    } else {
        device.member_null("progress");
    }
    device.member("reconnecting", bridge.reconnecting());
    text_or_null(device, "notice", bridge.notice());
    if (!phones_of)
        return;
    if (const auto& phones = phones_of->phones()) {
        // A few entries, changed only when a phone comes or goes.
        ordered_json list = ordered_json::array();
        for (const auto& phone : *phones)
            list.push_back(phone.as_dict());
        append_json(device.key("phones"), list);
    } else {
        device.member_null("phones");
    }
}

// Each phone in use, in the order they were connected; their routes' points
// are in "mover" for the current phone only.
void write_sessions(JsonObjectText& doc, const PhoneSessions& phones) {
    std::string& out = doc.key("sessions");
    out += '[';
    bool first = true;
    for (const PhoneSlot* slot : phones.in_use()) {
        if (!first)
            out += ',';
        first = false;
        JsonObjectText entry(out);
        // A lost phone has no session: it is named as it was when in use.
        const auto session = slot->bridge.session();
        text_or_null(entry, "udid", session ? std::optional(session->udid) : slot->udid);
        entry.member("name", session ? session->name : slot->name);
        text_or_null(entry, "ios", session ? std::optional(session->ios) : std::nullopt);
        {
            JsonObjectText device(entry.key("device"));
            write_device(device, slot->bridge, nullptr);
            device.close();
        }
        slot->mover.write_snapshot(entry.key("mover"), false);
        text_or_null(entry, "following", slot->following);
        entry.close();
    }
    out += ']';
}

void write_download(JsonObjectText& doc, const ImageFetch& download) {
    const auto& status = download.status();
    if (!status) {
        doc.member_null("download");
        return;
    }
    JsonObjectText fetch(doc.key("download"));
    fetch.member("state", status->state);
    fetch.member("ios", status->ios);
    fetch.member("version", status->version);
    fetch.member("file", status->file);
    fetch.member("done", static_cast<std::int64_t>(status->done));
    if (status->total)
        fetch.member("total", static_cast<std::int64_t>(*status->total));
    else
        fetch.member_null("total");
    text_or_null(fetch, "error", status->error);
    fetch.member("source", download.source());
    fetch.close();
}

}  // namespace

// How long the changes of several moving phones are gathered into one
// message: their ticks share a beat, and a phone answers in well under it.
constexpr auto GATHER_TIME = std::chrono::milliseconds(40);

struct LiveState::Gathering {
    explicit Gathering(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    bool pending = false;
    bool gone = false;
};

LiveState::LiveState(boost::asio::any_io_executor executor, Sources sources)
    : sources_(sources),
      executor_(executor),
      gathering_(std::make_shared<Gathering>(std::move(executor))) {}

LiveState::~LiveState() {
    gathering_->gone = true;
    gathering_->timer.cancel();
}

// Built once per change, written straight as text up to the value of `ts`;
// every send until the next change writes its own moment after it.
const std::string& LiveState::body() {
    if (body_)
        return *body_;
    std::string out;
    out.reserve(1024);
    JsonObjectText doc(out);
    doc.member("demo", sources_.demo);
    {
        JsonObjectText device(doc.key("device"));
        write_device(device, sources_.phones.current().bridge, &sources_.phones.watcher());
        device.close();
    }
    sources_.phones.current().mover.write_snapshot(doc.key("mover"));
    {
        JsonObjectText presets(doc.key("presets"));
        for (const auto& p : motion::SPEED_PRESETS)
            presets.member(p.name, p.mps);
        presets.close();
    }
    {
        JsonObjectText storage(doc.key("storage"));
        text_or_null(storage, "write_error", sources_.store.write_error());
        text_or_null(storage, "set_aside", sources_.store.set_aside_as());
        std::string& parts = storage.key("set_aside_parts");
        parts += '[';
        for (const std::string& part : sources_.store.set_aside_parts()) {
            if (parts.back() != '[')
                parts += ',';
            append_json_string(parts, part);
        }
        parts += ']';
        storage.close();
    }
    write_download(doc, sources_.download);
    write_sessions(doc, sources_.phones);
    doc.key("ts");
    return body_.emplace(std::move(out));
}

std::string LiveState::document_text() {
    const std::string& kept = body();
    std::string out;
    out.reserve(kept.size() + 24);
    out += kept;
    append_json_number(out, unix_now());
    out += '}';
    return out;
}

std::shared_ptr<const std::string> LiveState::message() {
    const std::string& kept = body();
    std::string out;
    out.reserve(MESSAGE_HEAD.size() + kept.size() + 24);
    out += MESSAGE_HEAD;
    out += kept;
    append_json_number(out, unix_now());
    out += "}}";
    return std::make_shared<const std::string>(std::move(out));
}

void LiveState::changed() {
    body_.reset();
    untold_ = false;  // what changed quietly goes with this one
    if (!server_ || server_->client_count() == 0)
        return;
    if (sources_.phones.in_use().size() > 1 && sources_.phones.any_moving()) {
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

void LiveState::send_changed() {
    if (!server_ || server_->client_count() == 0)
        return;
    const std::string& kept = body();
    // While something moves every tick goes out, changed or not: the page
    // takes a few silent seconds for a stalled phone.
    if (kept == sent_body_ && !sources_.phones.any_moving())
        return;
    sent_body_ = kept;
    server_->broadcast(message());
}

void LiveState::send_to(const std::shared_ptr<WsPeer>& peer) {
    // This client may now hold a state the others were not sent: the next
    // change goes to all, whatever it is.
    if (body() != sent_body_)
        sent_body_.clear();
    peer->send(message());
}

awaitable<HttpResponse> LiveState::api_state(ApiCall&) {
    co_return json_text_reply(document_text());
}

}  // namespace wandrel::server
