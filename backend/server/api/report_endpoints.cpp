#include "backend/server/api/report_endpoints.hpp"

#include <nlohmann/json.hpp>

#include "backend/device/diagnostics.hpp"
#include "backend/server/api/replies.hpp"
#include "backend/server/phones/phone_sessions.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

const char* program_version() {
    return WANDREL_VERSION;
}

std::string readable_report(const ordered_json& report) {
    return report.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

awaitable<HttpResponse> ReportEndpoints::api_report(ApiCall&) {
    const ordered_json report =
        co_await device::diagnostic_report(library_, phones_.current().bridge, program_version());
    co_return json_text_reply(readable_report(report));
}

}  // namespace wandrel::server
