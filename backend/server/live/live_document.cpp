#include "backend/server/live/live_document.hpp"

#include <nlohmann/json.hpp>

#include "backend/common/clock.hpp"
#include "backend/common/json_text.hpp"
#include "backend/device/bridge.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/outside/image_fetch.hpp"
#include "backend/server/phones/phone_sessions.hpp"
#include "backend/server/shared/answers.hpp"
#include "backend/server/store/store.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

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

// Built once per change, written straight as text up to the value of `ts`;
// every send until the next change writes its own moment after it.
const std::string& LiveDocument::body() {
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

std::string LiveDocument::text(std::string_view before, std::string_view after) {
    const std::string& kept = body();
    std::string out;
    out.reserve(before.size() + kept.size() + 24 + after.size());
    out += before;
    out += kept;
    append_json_number(out, unix_now());
    out += '}';
    out += after;
    return out;
}

awaitable<HttpResponse> LiveDocument::api_state() {
    co_return json_text_reply(text());
}

}  // namespace wandrel::server
