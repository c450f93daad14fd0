// The set-up check (what a phone still needs before it can be moved) and the
// actions that get it there.
#include <algorithm>
#include <ostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backend/common/log.hpp"
#include "backend/common/number_text.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/setup_check.hpp"
#include "backend/server/api_error.hpp"
#include "backend/server/app_impl.hpp"
#include "backend/server/records.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::ordered_json;

namespace {

constexpr logging::Logger setup_log{"wandrel.setup"};

constexpr const char* DOWNLOAD_RUNNING = "The disk image is being downloaded already.";
constexpr const char* NO_PHONE_FOR_IMAGE =
    "Plug the iPhone in and trust this computer first: the image depends on its iOS version.";

ordered_json report_json(const device::SetupReport& report, bool demo) {
    ordered_json steps = ordered_json::array();
    for (const auto& step : report.steps) {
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
    return {{"ready", report.ready},
            {"demo", demo},
            {"phone", report.phone ? report.phone->as_dict() : ordered_json(nullptr)},
            {"steps", steps}};
}

std::optional<std::string> udid_from_query(const HttpRequest& req) {
    const auto params = parse_query(req.query);
    const auto udid = params.find("udid");
    if (udid == params.end() || udid->second.empty())
        return std::nullopt;
    return udid->second;
}

}  // namespace

void App::Impl::add_setup_routes() {
    route("GET", "/api/setup", &Impl::api_setup);
    route("POST", "/api/setup/developer-mode", &Impl::api_setup_developer_mode);
    route("POST", "/api/setup/disk-image", &Impl::api_setup_disk_image);
    route("POST", "/api/setup/disk-image/cancel", &Impl::api_setup_disk_image_cancel);
}

awaitable<HttpResponse> App::Impl::api_setup(HttpRequest& req) {
    if (DEMO)
        co_return json_answer(report_json(device::SetupReport{true, std::nullopt, {}}, true));
    const device::SetupReport report = co_await device::check_setup(*library, udid_from_query(req));
    co_return json_answer(report_json(report, false));
}

awaitable<HttpResponse> App::Impl::api_setup_developer_mode(HttpRequest& req) {
    const std::optional<std::string> udid = udid_from_body(req);
    if (DEMO)
        throw ApiError("The demo uses no phone.");
    const auto phones = co_await bridge->list_devices();
    const auto phone = std::find_if(phones.begin(), phones.end(),
                                    [&](const auto& d) { return !udid || d.udid == *udid; });
    if (phone == phones.end())
        throw ApiError("No iPhone found. Plug it in with a data cable and unlock it.");
    const std::shared_ptr<device::Lockdown> client =
        co_await library->open_lockdown(phone->udid, phone->connection);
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
    co_return json_answer({{"ok", true}, {"message", device::DEVELOPER_MODE_REVEALED}});
}

awaitable<HttpResponse> App::Impl::api_setup_disk_image(HttpRequest& req) {
    const std::optional<std::string> udid = udid_from_body(req);
    if (DEMO)
        throw ApiError("The demo uses no phone.");
    if (download && download->state == "downloading")
        throw ApiError(DOWNLOAD_RUNNING);
    std::string ios;
    for (const auto& d : co_await bridge->list_devices())
        if ((!udid || d.udid == *udid) && d.ios != "?") {
            ios = d.ios;
            break;
        }
    if (ios.empty())
        throw ApiError(NO_PHONE_FOR_IMAGE);
    // Checked again after the wait: two presses must not start two downloads.
    if (download && download->state == "downloading")
        throw ApiError(DOWNLOAD_RUNNING);
    download = Download{"downloading", "", 0, std::nullopt, std::nullopt};
    state_changed();
    asio::co_spawn(io, fetch_images(std::move(ios)), asio::detached);
    co_return ok();
}

// Answers once the download has ended, so that the next press starts anew;
// with none under way there is nothing to do.
awaitable<HttpResponse> App::Impl::api_setup_disk_image_cancel(HttpRequest&) {
    co_await images->cancel();
    co_return ok();
}

awaitable<void> App::Impl::fetch_images(std::string ios) {
    setup_log.info("downloading the disk image for iOS " + ios + " from " + ddi_url);
    std::optional<std::string> failed;
    bool cancelled = false;
    try {
        const std::string present = co_await images->fetch(ios, [this](const DownloadProgress& p) {
            download->file = p.file;
            download->done = p.done;
            download->total = p.total;
            state_changed();
        });
        setup_log.info("downloaded " + present);
    } catch (const DownloadCancelled&) {
        setup_log.info("the disk image download was cancelled");
        cancelled = true;
    } catch (const DownloadError& e) {
        failed = e.what();
    } catch (const std::exception& e) {
        setup_log.error(std::string("disk image download: ") + e.what());
        failed = "The download failed for an unexpected reason; see the log.";
    }
    download->state = cancelled ? "cancelled" : failed ? "failed" : "done";
    download->error = failed;
    state_changed();
}

bool App::check_setup(std::ostream& out) {
    Impl& impl = *impl_;
    device::SetupReport report;
    if (impl.DEMO) {
        out << "The demo uses no phone: nothing to check.\n";
        return true;
    }
    asio::co_spawn(
        impl.io,
        [&]() -> awaitable<void> {
            report = co_await device::check_setup(*impl.library, std::nullopt);
        },
        [&](std::exception_ptr failed) {
            if (failed)
                report.steps.push_back({"check", "Set-up check", device::SetupStep::State::failed,
                                        "The check itself failed.", std::nullopt, std::nullopt});
            impl.io.stop();
        });
    impl.io.run();
    impl.io.restart();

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
