#include "backend/server/app.hpp"

#include <exception>
#include <fstream>
#include <ostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "backend/common/log.hpp"
#include "backend/device/bridge.hpp"
#include "backend/device/core_device/personalization.hpp"
#include "backend/device/demo_library.hpp"
#include "backend/device/diagnostics.hpp"
#include "backend/device/imobiledevice/imobiledevice_library.hpp"
#include "backend/device/setup_check.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/api/api_routes.hpp"
#include "backend/server/api/device_endpoints.hpp"
#include "backend/server/api/report_endpoints.hpp"
#include "backend/server/api/route_endpoints.hpp"
#include "backend/server/api/setup_endpoints.hpp"
#include "backend/server/api/store_endpoints.hpp"
#include "backend/server/live/live_channel.hpp"
#include "backend/server/live/live_document.hpp"
#include "backend/server/outside/apple_signing.hpp"
#include "backend/server/outside/http_client.hpp"
#include "backend/server/outside/image_download.hpp"
#include "backend/server/outside/image_fetch.hpp"
#include "backend/server/outside/place_search.hpp"
#include "backend/server/phones/phone_sessions.hpp"
#include "backend/server/store/store.hpp"
#include "backend/server/transport/http_server.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr logging::Logger server_log{"wandrel"};

std::shared_ptr<device::DeviceLibrary> device_library(AppOptions& options, HttpClient& http) {
    if (options.device_library)
        return std::move(options.device_library);
    if (options.demo)
        return device::make_demo_library(options.demo_phones);
    return device::make_imobiledevice_library(
        options.data_dir / "DeveloperDiskImages",
        options.signing_url.empty() ? device::DEFAULT_SIGNING_URL : options.signing_url,
        options.data_dir / "host-id", signing_post(http));
}

// Runs `work` on the loop until it ends (for the command line's one-shot
// uses, before anything is served).
template <typename Work, typename Done>
void run_once(asio::io_context& io, Work work, Done done) {
    asio::co_spawn(io, std::move(work), [&io, done = std::move(done)](std::exception_ptr e) {
        done(e);
        io.stop();
    });
    io.run();
    io.restart();
}

}  // namespace

// Every part of the server, made in order; each is handed exactly what it
// may touch.
struct App::Impl {
    explicit Impl(AppOptions options);
    ~Impl();
    awaitable<void> shutdown();

    fs::path root;
    fs::path data;
    bool demo;
    asio::io_context io{1};
    Store store;
    HttpClient http_client;
    std::shared_ptr<device::DeviceLibrary> library;
    PhoneSessions phones;
    ImageDownload images;
    ImageFetch download;
    LiveDocument document;
    // Declared before the live channel, whose count of clients it is told.
    std::function<void(std::size_t)> pages_changed;
    LiveChannel live;
    DeviceEndpoints device_endpoints;
    RouteEndpoints route_endpoints;
    PlaceSearch search;
    StoreEndpoints store_endpoints;
    SetupEndpoints setup_endpoints;
    ReportEndpoints report_endpoints;
    Router router;
    std::unique_ptr<HttpServer> server;
    bool stopping = false;
    // Ends the following of phones being plugged in and pulled out.
    asio::cancellation_signal stop_following;
};

App::Impl::Impl(AppOptions options)
    : root(options.root),
      data(options.data_dir),
      demo(options.demo),
      store(data / "store.json", io.get_executor()),
      http_client(io.get_executor()),
      library(device_library(options, http_client)),
      phones(io.get_executor(), library, options.reconnect,
             {.changed = [this] { live.changed(); }, .touched = [this] { live.touched(); }},
             motion::MoverOptions{.seed = options.seed}),
      images(http_client, options.ddi_url.empty() ? DEFAULT_DDI_URL : options.ddi_url,
             data / "DeveloperDiskImages"),
      download(io.get_executor(), images,
               options.ddi_url.empty() ? DEFAULT_DDI_URL : options.ddi_url),
      document({.demo = demo, .phones = phones, .store = store, .download = download}),
      live(io.get_executor(), document, phones),
      device_endpoints(phones, store, [this] { live.changed(); }),
      route_endpoints(phones, store, http_client, ServiceBase::parse(options.osrm_url)),
      search(http_client, ServiceBase::parse(options.nominatim_url)),
      store_endpoints(store),
      setup_endpoints(*library, phones.watcher(), download),
      report_endpoints(*library, phones) {
    server_log.debug("interface from " + (root / "frontend").string() + ", data in " +
                     data.string());
    store.load_store();
    // Each owner announces its own changes.
    store.on_change([this] { live.changed(); });
    download.on_change([this] { live.changed(); });
    store.on_saved([this](const std::string& member) { live.store_changed(member); });
    live.on_count_changed([this](std::size_t pages) {
        if (pages_changed)
            pages_changed(pages);
    });

    add_api_routes(router, {.state = document,
                            .live = live,
                            .device = device_endpoints,
                            .routes = route_endpoints,
                            .search = search,
                            .store = store_endpoints,
                            .setup = setup_endpoints,
                            .report = report_endpoints});
    server = std::make_unique<HttpServer>(
        io, router, live, HttpServerOptions{.static_root = (root / "frontend").string()});
    // The demo's own phone is connected before anything is served, so the
    // first state anyone reads shows it (named: its other phones would be
    // taken first).
    if (demo)
        run_once(
            io,
            [this]() -> awaitable<void> {
                co_await phones.connect(std::string(device::DEMO_OWN_UDID));
            },
            [](std::exception_ptr) {});
}

awaitable<void> App::Impl::shutdown() {
    stop_following.emit(asio::cancellation_type::terminal);
    co_await download.cancel();
    co_await phones.disconnect_all();
    co_await store.close();
}

App::Impl::~Impl() {
    // A write still under way ends before the loop it reports to goes.
    store.join_writer();
}

App::App(AppOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

App::~App() = default;

void App::listen(unsigned short port) {
    impl_->server->listen(port);
    // Phones come and go from now on.
    asio::co_spawn(impl_->io, impl_->phones.follow_devices(),
                   asio::bind_cancellation_slot(impl_->stop_following.slot(), asio::detached));
}
unsigned short App::port() const {
    return impl_->server->port();
}
void App::run() {
    impl_->io.run();
}

void App::stop() {
    asio::post(impl_->io, [impl = impl_.get()] {
        if (impl->stopping)
            return;
        impl->stopping = true;
        asio::co_spawn(impl->io, impl->shutdown(), [impl](std::exception_ptr) {
            impl->server->close();
            impl->io.stop();
        });
    });
}

bool App::check_setup(std::ostream& out) {
    device::SetupReport report;
    run_once(
        impl_->io,
        [&]() -> awaitable<void> {
            report = co_await device::check_setup(*impl_->library, std::nullopt);
        },
        [&](std::exception_ptr failed) {
            if (failed)
                report.steps.push_back({"check", "Set-up check", device::SetupStep::State::failed,
                                        "The check itself failed.", std::nullopt, std::nullopt});
        });
    return print_setup_report(report, out);
}

bool App::write_report(const fs::path& file, std::ostream& out) {
    nlohmann::ordered_json report;
    std::string failed;
    run_once(
        impl_->io,
        [&]() -> awaitable<void> {
            // One connect attempt, so that the report carries its log; its
            // failure is what the report is for.
            try {
                co_await impl_->phones.current().bridge.connect();
            } catch (const std::exception&) {
            }
            report = co_await device::diagnostic_report(
                *impl_->library, impl_->phones.current().bridge, program_version());
            co_await impl_->phones.current().bridge.disconnect();
        },
        [&](std::exception_ptr e) {
            if (!e)
                return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& error) {
                failed = error.what();
            }
        });
    if (!failed.empty()) {
        out << "The diagnostic report could not be made: " << failed << "\n";
        return false;
    }
    std::ofstream written(file, std::ios::binary | std::ios::trunc);
    written << readable_report(report);
    written.close();
    if (!written) {
        out << "Could not write the diagnostic report to " << file.string() << ".\n";
        return false;
    }
    out << "Wrote the diagnostic report to " << file.string()
        << ". It holds no keys, certificates, tickets or UDIDs: those appear only as hashes.\n";
    return true;
}

void App::on_pages_changed(std::function<void(std::size_t pages)> observer) {
    asio::post(impl_->io, [impl = impl_.get(), observer = std::move(observer)]() mutable {
        impl->pages_changed = std::move(observer);
        if (impl->pages_changed)
            impl->pages_changed(impl->live.client_count());
    });
}

bool App::demo() const {
    return impl_->demo;
}
const fs::path& App::root() const {
    return impl_->root;
}
const fs::path& App::data_dir() const {
    return impl_->data;
}
asio::io_context& App::io() {
    return impl_->io;
}
motion::Mover& App::mover() {
    return impl_->phones.current().mover;
}

}  // namespace wandrel::server
