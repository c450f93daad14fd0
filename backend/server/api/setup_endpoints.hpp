#pragma once

#include <iosfwd>

#include <boost/asio/awaitable.hpp>

#include "backend/server/api/api.hpp"

namespace wandrel::device {
class Bridge;
class DeviceLibrary;
struct SetupReport;
}  // namespace wandrel::device

namespace wandrel::server {

class ImageFetch;

// The set-up check (what a phone still needs before it can be moved) and the
// actions that get it there.
class SetupEndpoints {
  public:
    SetupEndpoints(device::DeviceLibrary& library, device::Bridge& bridge, ImageFetch& download);

    boost::asio::awaitable<HttpResponse> api_setup(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_setup_developer_mode(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_setup_disk_image(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_setup_disk_image_cancel(ApiCall&);

  private:
    device::DeviceLibrary& library_;
    device::Bridge& bridge_;
    ImageFetch& download_;
};

// The check for people, as the command line prints it; answers whether the
// phone is ready.
bool print_setup_report(const device::SetupReport& report, std::ostream& out);

}  // namespace wandrel::server
