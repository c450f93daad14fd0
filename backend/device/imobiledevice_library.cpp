#include "imobiledevice_library.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobile_image_mounter.h>
#include <libimobiledevice/service.h>
#include <plist/plist.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/number_text.hpp"
#include "backend/device/failure.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* LABEL = "wandrel";
constexpr const char* MOUNTER_SERVICE = "com.apple.mobile.mobile_image_mounter";
constexpr const char* SIMULATE_LOCATION_SERVICE = "com.apple.dt.simulatelocation";
constexpr const char* STAGING_PATH = "/private/var/mobile/Media/PublicStaging/staging.dimage";
constexpr const char* MODERN_NOT_SUPPORTED =
    "Phones on iOS 17.4 and later are not supported yet by this version of Wandrel.";

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

std::string plist_text(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return {};
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    std::string text = raw ? raw : "";
    free(raw);
    return text;
}

DeviceError idevice_failure(idevice_error_t code) {
    if (code == IDEVICE_E_NO_DEVICE)
        return {kinds::no_device, "No device connected."};
    if (code == IDEVICE_E_TIMEOUT)
        return DeviceError("The phone did not answer in time.");
    return DeviceError("Device connection error " + std::to_string(code) + ".");
}

DeviceError lockdown_failure(lockdownd_error_t code) {
    switch (code) {
        case LOCKDOWN_E_PASSWORD_PROTECTED:
            return {kinds::password_required, "The phone is locked with its passcode."};
        case LOCKDOWN_E_USER_DENIED_PAIRING:
            return {kinds::not_trusted, "The user denied pairing on the phone."};
        case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
            return {kinds::not_trusted,
                    "The phone is waiting for the user to trust this computer."};
        case LOCKDOWN_E_INVALID_HOST_ID:
            return {kinds::not_trusted, "The phone does not know this computer any more."};
        case LOCKDOWN_E_MUX_ERROR:
            return DeviceError("The connection to the phone failed.");
        case LOCKDOWN_E_INVALID_SERVICE:
            return DeviceError("The phone does not offer the developer service.");
        default:
            return {"LockdownError", "Lockdown error " + std::to_string(code) + "."};
    }
}

// The handle of one phone, shared by its lockdown client and its services.
struct Phone {
    explicit Phone(idevice_t d) : device(d) {}
    ~Phone() { idevice_free(device); }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;
    idevice_t device;
};

class Library;

class ImdLockdown : public Lockdown {
  public:
    ImdLockdown(Library& lib, std::shared_ptr<Phone> phone, lockdownd_client_t client)
        : lib_(lib), phone_(std::move(phone)), client_(client) {}
    ~ImdLockdown() override {
        if (client_)
            lockdownd_client_free(client_);
    }

    awaitable<std::string> value(std::string key, std::string fallback) override;
    awaitable<std::string> ios_version() override;
    awaitable<void> close() override;

    // Blocking helpers, run on a worker thread.
    std::string read_text(const char* domain, const char* key, std::string fallback);
    // Throws DeveloperModeError when the phone says Developer Mode is off.
    void check_developer_mode();
    lockdownd_service_descriptor_t start_service(const char* name);

    const std::shared_ptr<Phone>& phone() const { return phone_; }

  private:
    Library& lib_;
    std::shared_ptr<Phone> phone_;
    lockdownd_client_t client_;
};

class SimulateLocation : public LocationSimulation {
  public:
    SimulateLocation(Library& lib, std::shared_ptr<Phone> phone, service_client_t service)
        : lib_(lib), phone_(std::move(phone)), service_(service) {}
    ~SimulateLocation() override { service_client_free(service_); }

    awaitable<void> set(double lat, double lon) override;
    awaitable<void> clear() override;

  private:
    void send(const std::string& bytes);

    Library& lib_;
    std::shared_ptr<Phone> phone_;
    service_client_t service_;
};

// Stands in for the layers of the iOS 17.4+ path until they exist.
class UnsupportedTunnel : public Tunnel {
  public:
    awaitable<std::shared_ptr<ServiceDiscovery>> open() override {
        throw DeviceError(kinds::not_supported, MODERN_NOT_SUPPORTED);
        co_return nullptr;
    }
    awaitable<void> close() override { co_return; }
};

class UnsupportedInstruments : public InstrumentsChannel {
  public:
    awaitable<void> enter() override {
        throw DeviceError(kinds::not_supported, MODERN_NOT_SUPPORTED);
        co_return;
    }
    awaitable<void> leave() override { co_return; }
    std::shared_ptr<LocationChannel> location_channel() override {
        throw DeviceError(kinds::not_supported, MODERN_NOT_SUPPORTED);
    }
};

void append_be32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(bytes, 4);
}

class Library : public DeviceLibrary {
  public:
    explicit Library(std::filesystem::path disk_images) : disk_images_(std::move(disk_images)) {}
    ~Library() override { pool_.join(); }

    // Runs a blocking call on the worker pool; the caller resumes on its own loop.
    // Callers return this awaitable instead of awaiting it in a coroutine of
    // their own: g++ 12 miscopies strings that a lambda captures from a
    // coroutine's parameters, which corrupts the heap.
    template <typename F>
    awaitable<std::invoke_result_t<F>> offload(F f) {
        using R = std::invoke_result_t<F>;
        return asio::co_spawn(
            pool_.get_executor(), [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); },
            asio::use_awaitable);
    }

    awaitable<std::vector<UsbmuxEntry>> list_devices() override {
        return offload([] {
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
        return offload([this, serial = std::move(serial),
                        connection = std::move(connection)]() -> std::shared_ptr<Lockdown> {
            int lookup = 0;  // the library's default
            if (connection == "USB")
                lookup = IDEVICE_LOOKUP_USBMUX;
            if (connection == "Network")
                lookup = IDEVICE_LOOKUP_NETWORK;
            idevice_t device = nullptr;
            const idevice_error_t rc = idevice_new_with_options(
                &device, serial.c_str(), static_cast<idevice_options>(lookup));
            if (rc != IDEVICE_E_SUCCESS)
                throw idevice_failure(rc);
            auto phone = std::make_shared<Phone>(device);
            lockdownd_client_t client = nullptr;
            const lockdownd_error_t lrc =
                lockdownd_client_new_with_handshake(device, &client, LABEL);
            if (lrc != LOCKDOWN_E_SUCCESS)
                throw lockdown_failure(lrc);
            return std::make_shared<ImdLockdown>(*this, std::move(phone), client);
        });
    }

    awaitable<void> mount_image(Lockdown& client) override {
        auto& lockdown = dynamic_cast<ImdLockdown&>(client);
        return offload([this, &lockdown] { mount_developer_image(lockdown); });
    }

    awaitable<void> mount_image(ServiceDiscovery&) override {
        throw DeviceError(kinds::not_supported, MODERN_NOT_SUPPORTED);
        co_return;
    }

    awaitable<std::shared_ptr<LocationSimulation>> simulate_location_service(
        Lockdown& client) override {
        auto& lockdown = dynamic_cast<ImdLockdown&>(client);
        return offload([this, &lockdown]() -> std::shared_ptr<LocationSimulation> {
            lockdownd_service_descriptor_t svc = lockdown.start_service(SIMULATE_LOCATION_SERVICE);
            service_client_t service = nullptr;
            const service_error_t rc = service_client_new(lockdown.phone()->device, svc, &service);
            lockdownd_service_descriptor_free(svc);
            if (rc != SERVICE_E_SUCCESS)
                throw DeviceError("Could not open the location service (error " +
                                  std::to_string(rc) + ").");
            return std::make_shared<SimulateLocation>(*this, lockdown.phone(), service);
        });
    }

    std::shared_ptr<Tunnel> create_tunnel(std::string) override {
        return std::make_shared<UnsupportedTunnel>();
    }
    std::shared_ptr<InstrumentsChannel> create_instruments(
        std::shared_ptr<ServiceDiscovery>) override {
        return std::make_shared<UnsupportedInstruments>();
    }

  private:
    void mount_developer_image(ImdLockdown& lockdown);

    std::filesystem::path disk_images_;
    asio::thread_pool pool_{2};
};

awaitable<std::string> ImdLockdown::value(std::string key, std::string fallback) {
    return lib_.offload([this, key = std::move(key), fallback = std::move(fallback)] {
        return read_text(nullptr, key.c_str(), fallback);
    });
}

awaitable<std::string> ImdLockdown::ios_version() {
    return lib_.offload([this] {
        std::string version = read_text(nullptr, "ProductVersion", "");
        if (version.empty())
            throw DeviceError("The phone did not tell its iOS version.");
        return version;
    });
}

awaitable<void> ImdLockdown::close() {
    return lib_.offload([this] {
        if (client_)
            lockdownd_client_free(std::exchange(client_, nullptr));
    });
}

std::string ImdLockdown::read_text(const char* domain, const char* key, std::string fallback) {
    plist_t raw = nullptr;
    const lockdownd_error_t rc = lockdownd_get_value(client_, domain, key, &raw);
    Plist node(raw);
    if (rc == LOCKDOWN_E_MISSING_KEY || rc == LOCKDOWN_E_MISSING_VALUE)
        return fallback;
    if (rc != LOCKDOWN_E_SUCCESS)
        throw lockdown_failure(rc);
    std::string text = plist_text(node.get());
    return text.empty() ? fallback : text;
}

void ImdLockdown::check_developer_mode() {
    plist_t raw = nullptr;
    if (lockdownd_get_value(client_, "com.apple.security.mac.amfi", "DeveloperModeStatus", &raw) !=
        LOCKDOWN_E_SUCCESS)
        return;  // phones before iOS 16 have no such switch
    Plist node(raw);
    uint8_t on = 1;
    if (node && plist_get_node_type(node.get()) == PLIST_BOOLEAN)
        plist_get_bool_val(node.get(), &on);
    if (!on)
        throw DeviceError(kinds::developer_mode, "Developer Mode is off on the phone.");
}

lockdownd_service_descriptor_t ImdLockdown::start_service(const char* name) {
    lockdownd_service_descriptor_t svc = nullptr;
    const lockdownd_error_t rc = lockdownd_start_service(client_, name, &svc);
    if (rc != LOCKDOWN_E_SUCCESS) {
        check_developer_mode();
        throw lockdown_failure(rc);
    }
    return svc;
}

awaitable<void> SimulateLocation::set(double lat, double lon) {
    std::string bytes;
    const std::string lat_text = shortest_text(lat), lon_text = shortest_text(lon);
    append_be32(bytes, 0);
    append_be32(bytes, static_cast<std::uint32_t>(lat_text.size()));
    bytes += lat_text;
    append_be32(bytes, static_cast<std::uint32_t>(lon_text.size()));
    bytes += lon_text;
    return lib_.offload([this, bytes = std::move(bytes)] { send(bytes); });
}

awaitable<void> SimulateLocation::clear() {
    std::string bytes;
    append_be32(bytes, 1);
    return lib_.offload([this, bytes = std::move(bytes)] { send(bytes); });
}

void SimulateLocation::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        uint32_t sent = 0;
        const service_error_t rc = service_send(service_, bytes.data() + done,
                                                static_cast<uint32_t>(bytes.size() - done), &sent);
        if (rc != SERVICE_E_SUCCESS || sent == 0)
            throw DeviceError("The connection to the phone was lost.");
        done += sent;
    }
}

// Reads the mounter's reply: "Complete", or an error that may only say that
// an image is there already.
void check_mount_reply(plist_t reply) {
    if (plist_text(plist_dict_get_item(reply, "Status")) == "Complete")
        return;
    std::string error = plist_text(plist_dict_get_item(reply, "Error"));
    const std::string detail = plist_text(plist_dict_get_item(reply, "DetailedError"));
    const std::string all = error + " " + detail;
    if (all.find("already mounted") != std::string::npos)
        throw AlreadyMountedError("A developer disk image is mounted already.");
    if (all.find("DeviceLocked") != std::string::npos)
        throw DeviceError(kinds::password_required, "The phone is locked.");
    if (all.find("Developer mode is not enabled") != std::string::npos)
        throw DeviceError(kinds::developer_mode, "Developer Mode is off on the phone.");
    if (error.empty())
        error = detail.empty() ? "no reason given" : detail;
    throw DeviceError("The phone refused the developer disk image: " + error);
}

ssize_t read_image_chunk(void* buffer, size_t length, void* file) {
    return static_cast<ssize_t>(std::fread(buffer, 1, length, static_cast<std::FILE*>(file)));
}

void Library::mount_developer_image(ImdLockdown& lockdown) {
    lockdownd_service_descriptor_t svc = lockdown.start_service(MOUNTER_SERVICE);
    mobile_image_mounter_client_t mounter = nullptr;
    const auto rc = mobile_image_mounter_new(lockdown.phone()->device, svc, &mounter);
    lockdownd_service_descriptor_free(svc);
    if (rc != MOBILE_IMAGE_MOUNTER_E_SUCCESS)
        throw DeviceError("Could not reach the phone's image mounter.");
    std::unique_ptr<std::remove_pointer_t<mobile_image_mounter_client_t>,
                    void (*)(mobile_image_mounter_client_t)>
        hold(mounter, [](mobile_image_mounter_client_t m) {
            mobile_image_mounter_hangup(m);
            mobile_image_mounter_free(m);
        });

    auto mounter_failure = [](mobile_image_mounter_error_t code) {
        if (code == MOBILE_IMAGE_MOUNTER_E_DEVICE_LOCKED)
            return DeviceError(kinds::password_required, "The phone is locked.");
        return DeviceError("Image mounter error " + std::to_string(code) + ".");
    };

    plist_t raw = nullptr;
    auto mrc = mobile_image_mounter_lookup_image(mounter, "Developer", &raw);
    Plist looked(raw);
    if (mrc != MOBILE_IMAGE_MOUNTER_E_SUCCESS)
        throw mounter_failure(mrc);
    plist_t signatures = plist_dict_get_item(looked.get(), "ImageSignature");
    if (signatures && plist_get_node_type(signatures) == PLIST_ARRAY &&
        plist_array_get_size(signatures) > 0)
        throw AlreadyMountedError("A developer disk image is mounted already.");

    // Images are kept per major.minor version, as Xcode ships them.
    const std::string version = lockdown.read_text(nullptr, "ProductVersion", "");
    const std::size_t first = version.find('.');
    const std::string major_minor =
        first == std::string::npos ? version : version.substr(0, version.find('.', first + 1));
    const std::filesystem::path folder = disk_images_ / major_minor;
    const std::filesystem::path image = folder / "DeveloperDiskImage.dmg";
    const std::filesystem::path signature_path = folder / "DeveloperDiskImage.dmg.signature";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(image, ec) ||
        !std::filesystem::is_regular_file(signature_path, ec))
        throw DeviceError("DiskImageMissing", "No developer disk image for iOS " + major_minor +
                                                  ": put DeveloperDiskImage.dmg and "
                                                  "DeveloperDiskImage.dmg.signature into " +
                                                  folder.string());

    std::string signature;
    {
        std::FILE* f = std::fopen(signature_path.c_str(), "rb");
        if (!f)
            throw DeviceError("Could not read " + signature_path.string());
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            signature.append(buf, n);
        std::fclose(f);
    }
    std::FILE* f = std::fopen(image.c_str(), "rb");
    if (!f)
        throw DeviceError("Could not read " + image.string());
    const auto size = std::filesystem::file_size(image, ec);
    mrc = mobile_image_mounter_upload_image(
        mounter, "Developer", static_cast<size_t>(size), signature.data(),
        static_cast<uint16_t>(signature.size()), read_image_chunk, f);
    std::fclose(f);
    if (mrc != MOBILE_IMAGE_MOUNTER_E_SUCCESS)
        throw mounter_failure(mrc);

    raw = nullptr;
    mrc = mobile_image_mounter_mount_image(mounter, STAGING_PATH, signature.data(),
                                           static_cast<uint16_t>(signature.size()), "Developer",
                                           &raw);
    Plist reply(raw);
    if (mrc != MOBILE_IMAGE_MOUNTER_E_SUCCESS) {
        lockdown.check_developer_mode();
        throw mounter_failure(mrc);
    }
    check_mount_reply(reply.get());
}

}  // namespace

std::shared_ptr<DeviceLibrary> make_imobiledevice_library(std::filesystem::path disk_images) {
    return std::make_shared<Library>(std::move(disk_images));
}

}  // namespace wandrel::device
