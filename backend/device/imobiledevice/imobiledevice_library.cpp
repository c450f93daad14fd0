#include "imobiledevice_library.hpp"

#include <string>
#include <utility>
#include <vector>

#include <libimobiledevice/libimobiledevice.h>
#include <boost/asio/this_coro.hpp>

#include "backend/device/core_device/host_identity.hpp"
#include "backend/device/core_device/phone_tunnel.hpp"
#include "backend/device/core_device/worker_pool.hpp"
#include "backend/device/imobiledevice/lockdown_client.hpp"
#include "backend/device/imobiledevice/usbmux_watch.hpp"
#include "backend/platform/broken_pipes.hpp"

namespace wandrel::device {

namespace {

using boost::asio::awaitable;

class Library : public DeviceLibrary {
  public:
    Library(DiskImageSettings images, std::filesystem::path host_id_file)
        : images_(std::move(images)), host_id_file_(std::move(host_id_file)) {}

    awaitable<std::vector<UsbmuxEntry>> list_devices() override {
        return workers_.offload([] {
            idevice_info_t* list = nullptr;
            int count = 0;
            const idevice_error_t rc = idevice_get_device_list_extended(&list, &count);
            if (rc != IDEVICE_E_SUCCESS)
                throw idevice_failure(rc);
            std::vector<UsbmuxEntry> entries;
            for (int i = 0; i < count; ++i) {
                entries.push_back({list[i]->udid ? list[i]->udid : "",
                                   list[i]->conn_type == CONNECTION_NETWORK ? "Network" : "USB"});
            }
            idevice_device_list_extended_free(list);
            return entries;
        });
    }

    awaitable<std::shared_ptr<Lockdown>> open_lockdown(
        std::string serial, std::optional<std::string> connection) override {
        return workers_.offload(
            [this, serial = std::move(serial),
             connection = std::move(connection)]() -> std::shared_ptr<Lockdown> {
                return LockdownClient::open(
                    workers_, serial, connection, images_, [this](ProxyOpener open_proxy) {
                        return make_phone_tunnel(workers_, std::move(open_proxy), host(), images_);
                    });
            });
    }

    awaitable<void> follow_devices(std::function<void(const DeviceEvent&)> on_event) override {
        const boost::asio::any_io_executor loop = co_await boost::asio::this_coro::executor;
        co_await follow_usbmuxd(loop, std::move(on_event));
    }

  private:
    // Read on first use (on the loop): a program that never meets a newer
    // phone writes no file.
    xpc::Uuid host() {
        if (!host_)
            host_ = host_id_file_.empty() ? random_uuid() : host_uuid(host_id_file_);
        return *host_;
    }

    DiskImageSettings images_;
    std::filesystem::path host_id_file_;
    std::optional<xpc::Uuid> host_;
    // Last, so its threads are joined before the rest goes.
    WorkerPool workers_;
};

}  // namespace

std::shared_ptr<DeviceLibrary> make_imobiledevice_library(std::filesystem::path disk_images,
                                                          std::string signing_url,
                                                          std::filesystem::path host_id_file,
                                                          SigningPost post) {
    // A phone pulled out mid-write leaves a socket whose peer is gone: the
    // tunnel's TLS and libimobiledevice write with plain write()/send(),
    // which would end the whole program with SIGPIPE instead of failing the
    // write and losing only that phone.
    platform::ignore_broken_pipes();
    return std::make_shared<Library>(
        DiskImageSettings{std::move(disk_images), std::move(signing_url), std::move(post)},
        std::move(host_id_file));
}

}  // namespace wandrel::device
