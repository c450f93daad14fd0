// The diagnostic report: from the page while the server runs, or written
// to a file by the command line after one connect attempt.
#include <fstream>
#include <ostream>

#include <boost/asio/co_spawn.hpp>

#include "backend/device/diagnostics.hpp"
#include "backend/server/api_error.hpp"
#include "backend/server/app_impl.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::ordered_json;

namespace {

constexpr const char* VERSION = WANDREL_VERSION;

// Readable by people: indented, and text the phone sent that is not UTF-8
// is replaced rather than refused.
std::string readable(const ordered_json& report) {
    return report.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

void App::Impl::add_report_routes() {
    route("GET", "/api/report", &Impl::api_report);
}

awaitable<HttpResponse> App::Impl::api_report(HttpRequest&) {
    if (DEMO)
        throw ApiError("The demo uses no phone: there is nothing to report.");
    const ordered_json report = co_await device::diagnostic_report(*library, *bridge, VERSION);
    co_return HttpResponse{200, "application/json", readable(report)};
}

bool App::write_report(const std::filesystem::path& file, std::ostream& out) {
    Impl& impl = *impl_;
    if (impl.DEMO) {
        out << "The demo uses no phone: there is nothing to report.\n";
        return false;
    }
    ordered_json report;
    std::string failed;
    asio::co_spawn(
        impl.io,
        [&]() -> awaitable<void> {
            // One connect attempt, so that the report carries its log; its
            // failure is what the report is for.
            try {
                co_await impl.bridge->connect();
            } catch (const std::exception&) {
            }
            report = co_await device::diagnostic_report(*impl.library, *impl.bridge, VERSION);
            co_await impl.bridge->disconnect();
        },
        [&](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& error) {
                    failed = error.what();
                }
            }
            impl.io.stop();
        });
    impl.io.run();
    impl.io.restart();
    if (!failed.empty()) {
        out << "The diagnostic report could not be made: " << failed << "\n";
        return false;
    }
    std::ofstream written(file, std::ios::binary | std::ios::trunc);
    written << readable(report);
    written.close();
    if (!written) {
        out << "Could not write the diagnostic report to " << file.string() << ".\n";
        return false;
    }
    out << "Wrote the diagnostic report to " << file.string()
        << ". It holds no keys, certificates, tickets or UDIDs: those appear only as hashes.\n";
    return true;
}

}  // namespace wandrel::server
