#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include "backend/device/core_device/disk_images.hpp"
#include "backend/device/core_device/phone_tunnel.hpp"
#include "backend/device/core_device/worker_pool.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/imobiledevice/service_starter.hpp"
#include "backend/device/library.hpp"

namespace wandrel::device {

// The handle of one phone, shared by its lockdown client and its services.
class PhoneHandle {
  public:
    explicit PhoneHandle(idevice_t device) : device_(device) {}
    ~PhoneHandle() { idevice_free(device_); }
    PhoneHandle(const PhoneHandle&) = delete;
    PhoneHandle& operator=(const PhoneHandle&) = delete;
    idevice_t get() const { return device_; }

  private:
    idevice_t device_;
};

// The name this program's lockdown sessions give the phone.
inline constexpr const char* LOCKDOWN_LABEL = "wandrel";

DeviceError idevice_failure(idevice_error_t code);
DeviceError lockdown_failure(lockdownd_error_t code);

// Makes the tunnel whose CoreDeviceProxy service `open_proxy` reaches.
using TunnelMaker = std::function<std::shared_ptr<PhoneTunnel>(ProxyOpener open_proxy)>;

// A paired lockdown client on libimobiledevice. Its blocking helpers run on
// a worker thread; the awaitable operations put them there.
class LockdownClient : public Lockdown,
                       public ServiceStarter,
                       public std::enable_shared_from_this<LockdownClient> {
  public:
    LockdownClient(WorkerPool& workers, std::string serial, std::shared_ptr<PhoneHandle> phone,
                   lockdownd_client_t client, DiskImageSettings images, TunnelMaker make_tunnel);
    ~LockdownClient() override;

    // Opens the client for `serial`, pairing when needed (blocking).
    static std::shared_ptr<LockdownClient> open(WorkerPool& workers, const std::string& serial,
                                                const std::optional<std::string>& connection,
                                                DiskImageSettings images, TunnelMaker make_tunnel);

    boost::asio::awaitable<std::string> value(std::string key, std::string fallback) override;
    boost::asio::awaitable<std::string> ios_version() override;
    boost::asio::awaitable<ImageRoute> mount_image(UploadProgress progress) override;
    boost::asio::awaitable<ImageStatus> image_status() override;
    boost::asio::awaitable<std::optional<bool>> developer_mode() override;
    boost::asio::awaitable<void> reveal_developer_mode() override;
    boost::asio::awaitable<std::shared_ptr<LocationSimulation>> simulate_location_service()
        override;
    std::shared_ptr<PhoneTunnel> create_tunnel() override;
    boost::asio::awaitable<void> close() override;

    // Blocking helpers.
    std::string read_text(const char* domain, const char* key, std::string fallback);
    void check_developer_mode() override;
    lockdownd_service_descriptor_t start_service(const char* name) override;
    idevice_t device() const override { return phone_->get(); }

  private:
    boost::asio::awaitable<ImageRoute> mount_on_worker(boost::asio::any_io_executor loop,
                                                       UploadProgress report);
    // Starts CoreDeviceProxy through this session and connects to it.
    ProxySocket open_core_device_proxy();

    WorkerPool& workers_;
    std::string serial_;
    std::shared_ptr<PhoneHandle> phone_;
    lockdownd_client_t client_;
    DiskImageSettings images_;
    TunnelMaker make_tunnel_;
};

}  // namespace wandrel::device
