#include "backend/server/api/setup_endpoints.hpp"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <utility>

#include "backend/device/bridge.hpp"
#include "backend/device/demo_library.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/setup_check.hpp"
#include "backend/server/api/api_error.hpp"
#include "backend/server/api/replies.hpp"
#include "backend/server/outside/image_download.hpp"
#include "backend/server/outside/image_fetch.hpp"
#include "backend/server/shared/records.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

constexpr const char* DOWNLOAD_RUNNING = "The disk image is being downloaded already.";
constexpr const char* NO_PHONE_FOR_IMAGE =
    "Plug the iPhone in and trust this computer first: the image depends on its iOS version.";
constexpr const char* NO_PHONE_FOUND =
    "No iPhone found. Plug it in with a data cable and unlock it.";

constexpr const char* BAD_IOS_VERSION =
    "ios: an iOS version such as 16.7 or 17.4 (Settings → General → About on the phone)";

// "16", "16.7" or "16.7.1", from iOS 12 on.
bool is_ios_version(const std::string& text) {
    int parts = 0, digits = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            if (++digits > 2)
                return false;
        } else if (c == '.' && digits) {
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    return digits && parts <= 2 && std::atoi(text.c_str()) >= 12;
}

// `image_source`: the mirror disk images come from, said before anything is
// fetched from it (none in demo mode, where nothing is).
ordered_json report_json(const device::SetupReport& report, bool demo,
                         const std::string& image_source) {
    ordered_json steps = ordered_json::array();
    // What each step is, for the steps not reached yet.
    ordered_json about = ordered_json::object();
    for (const auto& step : report.steps) {
        about[step.id] = device::step_about(step.id);
        ordered_json action = nullptr;
        if (step.action)
            action = {{"id", *step.action}, {"label", device::action_label(*step.action)}};
        steps.push_back({{"id", step.id},
                         {"title", step.title},
                         {"state", device::state_text(step.state)},
                         {"detail", step.detail},
                         {"fix", step.fix ? ordered_json(*step.fix) : ordered_json(nullptr)},
                         {"action", action}});
    }
    ordered_json doc = {{"ready", report.ready},
                        {"demo", demo},
                        {"phone", report.phone ? report.phone->as_dict() : ordered_json(nullptr)},
                        {"steps", steps}};
    if (!demo)
        doc["image_source"] = image_source;
    if (!about.empty())
        doc["about"] = std::move(about);
    return doc;
}

std::optional<std::string> udid_from_query(const HttpRequest& req) {
    const auto params = parse_query(req.query);
    const auto udid = params.find("udid");
    if (udid == params.end() || udid->second.empty())
        return std::nullopt;
    return udid->second;
}

}  // namespace

SetupEndpoints::SetupEndpoints(device::DeviceLibrary& library, device::Bridge& bridge,
                               ImageFetch& download)
    : library_(library), bridge_(bridge), download_(download) {}

awaitable<HttpResponse> SetupEndpoints::api_setup(ApiCall& call) {
    const device::SetupReport report =
        co_await device::check_setup(library_, udid_from_query(call.request));
    co_return json_reply(report_json(report, library_.imaginary(), download_.source()));
}

awaitable<HttpResponse> SetupEndpoints::api_setup_developer_mode(ApiCall& call) {
    const std::optional<std::string> udid = udid_of(call.body);
    const auto phones = co_await bridge_.list_devices();
    const auto phone = std::find_if(phones.begin(), phones.end(),
                                    [&](const auto& d) { return !udid || d.udid == *udid; });
    if (phone == phones.end())
        throw ApiError(NO_PHONE_FOUND);
    const std::shared_ptr<device::Lockdown> client =
        co_await library_.open_lockdown(phone->udid, phone->connection);
    std::exception_ptr failed;
    try {
        co_await client->reveal_developer_mode();
    } catch (...) {
        failed = std::current_exception();
    }
    try {
        co_await client->close();
    } catch (const std::exception&) {
    }
    if (failed)
        std::rethrow_exception(failed);
    co_return json_reply({{"ok", true}, {"message", device::DEVELOPER_MODE_REVEALED}});
}

awaitable<HttpResponse> SetupEndpoints::api_setup_disk_image(ApiCall& call) {
    const std::optional<std::string> udid = udid_of(call.body);
    if (download_.running())
        throw ApiError(DOWNLOAD_RUNNING);
    // Before a phone is plugged in, for the iOS version the user names.
    if (const auto named = call.body.find("ios"); named != call.body.end()) {
        if (!named->is_string() ||
            (!is_ios_version(named->get<std::string>()) && *named != EVERY_IOS_VERSION))
            throw ValidationError(BAD_IOS_VERSION);
        download_.start(named->get<std::string>());
        co_return ok_reply();
    }
    std::string ios;
    for (const auto& d : co_await bridge_.list_devices()) {
        if (udid && d.udid != *udid)
            continue;
        if (d.imaginary)
            throw ApiError(device::DEMO_HAS_NO_PHONE);
        if (d.ios != "?") {
            ios = d.ios;
            break;
        }
    }
    if (ios.empty())
        throw ApiError(NO_PHONE_FOR_IMAGE);
    // Checked again after the wait: two presses must not start two downloads.
    if (download_.running())
        throw ApiError(DOWNLOAD_RUNNING);
    download_.start(std::move(ios));
    co_return ok_reply();
}

// Answers once the download has ended, so that the next press starts anew;
// with none under way there is nothing to do.
awaitable<HttpResponse> SetupEndpoints::api_setup_disk_image_cancel(ApiCall&) {
    co_await download_.cancel();
    co_return ok_reply();
}

bool print_setup_report(const device::SetupReport& report, std::ostream& out) {
    if (report.note) {
        out << *report.note << "\n";
        return report.ready;
    }
    out << "Wandrel set-up check" << (report.phone ? " for " + report.phone->name : "") << "\n";
    for (const auto& step : report.steps) {
        out << "  [" << device::state_text(step.state) << "] " << step.title << ": " << step.detail
            << "\n";
        if (step.state != device::SetupStep::State::ok && step.fix)
            out << "      what to do: " << *step.fix << "\n";
        if (step.action)
            out << "      (the page's set-up panel offers: " << device::action_label(*step.action)
                << ")\n";
    }
    out << (report.ready ? "Ready: the phone can be moved.\n"
                         : "Not ready yet: do the first step that is not ok, then check again.\n");
    return report.ready;
}

}  // namespace wandrel::server
