#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include "backend/device/failure.hpp"
#include "backend/device/library.hpp"
#include "backend/device/modern/signing_post.hpp"
#include "backend/device/modern/worker_pool.hpp"

namespace wandrel::device {

// Where the developer disk images come from: `folder` holds one folder per
// iOS major.minor version with DeveloperDiskImage.dmg and its .signature
// (before iOS 17), and "Personalized" with BuildManifest.plist, Image.dmg
// and Image.dmg.trustcache (iOS 17 and later), which the signing server at
// `signing_url` personalizes for each phone, asked through `post`.
struct DiskImageSettings {
    std::filesystem::path folder;
    std::string signing_url;
    SigningPost post;
};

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

DeviceError idevice_failure(idevice_error_t code);
DeviceError lockdown_failure(lockdownd_error_t code);

// A paired lockdown client on libimobiledevice. Its blocking helpers run on
// a worker thread; the awaitable operations put them there.
class LockdownClient : public Lockdown {
  public:
    LockdownClient(WorkerPool& workers, std::shared_ptr<PhoneHandle> phone,
                   lockdownd_client_t client, DiskImageSettings images);
    ~LockdownClient() override;

    // Opens the client for `serial`, pairing when needed (blocking).
    static std::shared_ptr<LockdownClient> open(WorkerPool& workers, const std::string& serial,
                                                const std::optional<std::string>& connection,
                                                DiskImageSettings images);

    boost::asio::awaitable<std::string> value(std::string key, std::string fallback) override;
    boost::asio::awaitable<std::string> ios_version() override;
    boost::asio::awaitable<ImageRoute> mount_image(UploadProgress progress) override;
    boost::asio::awaitable<ImageStatus> image_status() override;
    boost::asio::awaitable<std::optional<bool>> developer_mode() override;
    boost::asio::awaitable<void> reveal_developer_mode() override;
    boost::asio::awaitable<std::shared_ptr<LocationSimulation>> simulate_location_service()
        override;
    boost::asio::awaitable<void> close() override;

    // Blocking helpers.
    std::string read_text(const char* domain, const char* key, std::string fallback);
    // Throws DeveloperModeError when the phone says Developer Mode is off.
    void check_developer_mode();
    lockdownd_service_descriptor_t start_service(const char* name);
    const std::shared_ptr<PhoneHandle>& phone() const { return phone_; }

  private:
    boost::asio::awaitable<ImageRoute> mount_on_worker(boost::asio::any_io_executor loop,
                                                       UploadProgress report);

    WorkerPool& workers_;
    std::shared_ptr<PhoneHandle> phone_;
    lockdownd_client_t client_;
    DiskImageSettings images_;
};

}  // namespace wandrel::device
