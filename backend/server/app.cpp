#include "backend/server/app.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/json_text.hpp"
#include "backend/common/log.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/imobiledevice/imobiledevice_library.hpp"
#include "backend/device/modern/personalization.hpp"
#include "backend/server/api_error.hpp"
#include "backend/server/app_impl.hpp"
#include "backend/server/apple_signing.hpp"
#include "backend/server/records.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using nlohmann::ordered_json;

namespace {

constexpr logging::Logger server_log{"wandrel"};

awaitable<void> _demo_setter(double, double) {
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await wait.async_wait(asio::use_awaitable);
}

// The answer to a handler's failure: the one place that decides it.
HttpResponse failure_answer(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ValidationError& e) {
        return json_answer({{"detail", e.what()}}, 422);
    } catch (const ApiError& e) {
        return json_answer({{"ok", false}, {"error", e.what()}}, e.status());
    } catch (const StoreWriteError& e) {
        return json_answer({{"ok", false}, {"error", e.what()}}, 400);
    } catch (const StoreConflict& e) {
        return json_answer({{"ok", false}, {"error", e.what()}}, 409);
    } catch (const device::Failure& e) {
        return json_answer({{"ok", false}, {"error", e.what()}}, 400);
    } catch (const motion::MoverError& e) {
        return json_answer({{"ok", false}, {"error", e.what()}}, 400);
    } catch (const std::exception& e) {
        server_log.error(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        server_log.error("unexpected failure");
    }
    return json_answer({{"detail", "Internal Server Error"}}, 500);
}

}  // namespace

HttpResponse json_answer(const ordered_json& value, unsigned status) {
    return {status, "application/json", write_json(value)};
}

HttpResponse ok() {
    return json_answer({{"ok", true}});
}

fs::path find_root() {
    if (const char* env = std::getenv("WANDREL_ROOT"); env && *env)
        return fs::path(env);
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (!ec) {
        for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
             dir = dir.parent_path()) {
            if (fs::exists(dir / "frontend" / "index.html", ec))
                return dir;
            if (fs::exists(dir / "share" / "wandrel" / "frontend", ec))
                return dir / "share" / "wandrel";
        }
    }
    return fs::current_path();
}

App::Impl::Impl(AppOptions options) {
    ROOT = std::move(options.root);
    STATIC = ROOT / "frontend";
    DATA = std::move(options.data_dir);
    DEMO = options.demo;
    server_log.debug("interface from " + STATIC.string() + ", data in " + DATA.string());
    store.emplace(DATA / "store.json", io.get_executor());
    store->load_store();
    http_client = std::make_unique<HttpClient>(io.get_executor());
    library = std::move(options.device_library);
    if (!library)
        library = device::make_imobiledevice_library(
            DATA / "DeveloperDiskImages",
            options.signing_url.empty() ? device::DEFAULT_SIGNING_URL : options.signing_url,
            DATA / "host-id", signing_post(*http_client));
    bridge = std::make_unique<device::Bridge>(io.get_executor(), library);
    bridge->set_reconnect(options.reconnect);
    bridge->on_change([this] { state_changed(); });
    store->on_change([this] { state_changed(); });
    motion::Setter setter = _demo_setter;
    if (!DEMO)
        setter = [this](double lat, double lon) { return bridge->set_location(lat, lon); };
    // The Mover takes a place before the phone has it and tells once the
    // phone took it: the kept text goes with every place sent, so a send that
    // fails leaves none that shows the place before.
    mover = std::make_unique<motion::Mover>(
        io.get_executor(),
        [this, setter = std::move(setter)](double lat, double lon) {
            state_touched();
            return setter(lat, lon);
        },
        [this](const motion::Mover&) { state_changed(); });

    add_device_routes();
    add_store_routes();
    search = std::make_unique<PlaceSearch>(*http_client, ServiceBase::parse(options.nominatim_url));
    osrm = ServiceBase::parse(options.osrm_url);
    ddi_url = options.ddi_url.empty() ? DEFAULT_DDI_URL : options.ddi_url;
    images = std::make_unique<ImageDownload>(*http_client, ddi_url, DATA / "DeveloperDiskImages");
    add_setup_routes();
    add_report_routes();
    route("GET", "/api/search", &Impl::api_search);
    route("GET", "/api/reverse", &Impl::api_reverse);
    route("POST", "/api/route", &Impl::api_route);
    route("POST", "/api/preview_route", &Impl::api_preview_route);

    WsHandlers ws;
    // A new client gets the state at once.
    ws.opened = [this](const std::shared_ptr<WsPeer>& peer) { send_state(peer); };
    ws.message = [this](const std::shared_ptr<WsPeer>& peer, std::string_view text) {
        on_ws_message(peer, text);
    };
    server = std::make_unique<HttpServer>(io, router, std::move(ws),
                                          HttpServerOptions{.static_root = STATIC.string()});
}

void App::Impl::route(const char* method, const char* path, Member handler) {
    // Not a coroutine itself: the Router's copy of this lambda may be gone
    // before the request is answered.
    router.add(method, path, [this, handler](HttpRequest& req) { return guarded(handler, req); });
}

awaitable<HttpResponse> App::Impl::guarded(Member handler, HttpRequest& req) {
    std::exception_ptr failure;
    try {
        co_return co_await (this->*handler)(req);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure_answer(failure);
}

awaitable<void> App::Impl::shutdown() {
    stop_following.emit(asio::cancellation_type::terminal);
    co_await mover->stop();
    co_await images->cancel();
    if (!DEMO)
        co_await bridge->disconnect();
    co_await store->close();
}

App::Impl::~Impl() {
    // A write still under way ends before the loop it reports to goes.
    if (store)
        store->join_writer();
}

App::App(AppOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

App::~App() = default;

void App::listen(unsigned short port) {
    impl_->server->listen(port);
    // Phones come and go from now on; the demo has none.
    if (!impl_->DEMO)
        asio::co_spawn(impl_->io, impl_->bridge->follow_devices(),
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

bool App::demo() const {
    return impl_->DEMO;
}
const fs::path& App::root() const {
    return impl_->ROOT;
}
const fs::path& App::data_dir() const {
    return impl_->DATA;
}
asio::io_context& App::io() {
    return impl_->io;
}
motion::Mover& App::mover() {
    return *impl_->mover;
}

}  // namespace wandrel::server
