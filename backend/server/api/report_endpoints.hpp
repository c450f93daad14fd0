#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "backend/server/api/api.hpp"

namespace wandrel::device {
class DeviceLibrary;
}  // namespace wandrel::device

namespace wandrel::server {

class PhoneSessions;

// The version a report names.
const char* program_version();

// The diagnostic report of the current phone's latest connect attempt, from
// the page.
class ReportEndpoints {
  public:
    ReportEndpoints(device::DeviceLibrary& library, const PhoneSessions& phones)
        : library_(library), phones_(phones) {}

    boost::asio::awaitable<HttpResponse> api_report(ApiCall&);

  private:
    device::DeviceLibrary& library_;
    const PhoneSessions& phones_;
};

// Readable by people: indented, and text the phone sent that is not UTF-8
// is replaced rather than refused.
std::string readable_report(const nlohmann::ordered_json& report);

}  // namespace wandrel::server
