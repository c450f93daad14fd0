/*
 * Implements DeviceLibrary on libimobiledevice, with one path through lockdown services and a
 * newer one through a CoreDevice tunnel. Blocking calls go through Library::offload to a small
 * thread pool, and the awaiting coroutine resumes on its own executor. On the first path a
 * lockdown client mounts the developer image and then starts the location service. On the second,
 * ModernTunnel::open makes a lockdown client and a proxy socket, runs the tunnel over it and lists
 * the services, which mounting and the instruments then use. Clients, services and tunnels hold a
 * plain reference to the Library, so it must outlive them, while the phone's handle is shared.
 */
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
#include <openssl/sha.h>
#include <plist/plist.h>
#include <unistd.h>
#include <usbmuxd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/log.hpp"
#include "backend/common/number_text.hpp"
#include "backend/device/core_device_tunnel.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/instruments.hpp"
#include "backend/device/personalization.hpp"
#include "backend/device/plist_tools.hpp"
#include "backend/device/remote_discovery.hpp"
#include "backend/device/wire_bytes.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* LABEL = "wandrel";
constexpr const char* MOUNTER_SERVICE = "com.apple.mobile.mobile_image_mounter";
constexpr const char* SIMULATE_LOCATION_SERVICE = "com.apple.dt.simulatelocation";
// A path on the phone, not on this computer. The mount request of the lockdown path names it; the
// upload call is not given it.
constexpr const char* STAGING_PATH = "/private/var/mobile/Media/PublicStaging/staging.dimage";
constexpr const char* CORE_DEVICE_PROXY_SERVICE =
    "com.apple.internal.devicecompute.CoreDeviceProxy";
// One budget for the tunnel handshake and the service discovery together: if the first takes 6
// seconds, 9 are left for the second.
constexpr auto TUNNEL_TIME = std::chrono::seconds(15);
// Each step of the newer path at debug level (WANDREL_LOG=debug), for a
// first run with a real phone.
constexpr logging::Logger modern_log{"wandrel.device.modern"};

// A missing phone gets a kind of its own, so callers can tell it from the other failures, which
// differ in their text alone.
DeviceError idevice_failure(idevice_error_t code) {
    if (code == IDEVICE_E_NO_DEVICE)
        return {kinds::no_device, "No device connected."};
    if (code == IDEVICE_E_TIMEOUT)
        return DeviceError("The phone did not answer in time.");
    return DeviceError("Device connection error " + std::to_string(code) + ".");
}

// The kind matters as much as the text: open_proxy rewrites failures of the plain kind
// "DeviceError" into a hint about the iOS version and passes the others on. A case given a
// specific kind here keeps its message there.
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
        // With its own kind this message survives open_proxy; as a plain DeviceError it would be
        // reported as a phone without the tunnel service.
        case LOCKDOWN_E_SERVICE_LIMIT:
            return {kinds::already_active,
                    "The phone has a tunnel open already (another program?) — close it first."};
        // Unlisted codes carry the kind "LockdownError", so open_proxy does not take them for a
        // phone that lacks the service.
        default:
            return {"LockdownError", "Lockdown error " + std::to_string(code) + "."};
    }
}

// Reads the whole file in pieces of 64 KiB, so the size need not be known beforehand. An empty
// file gives an empty string, and one that can't be opened throws.
std::string read_file(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw DeviceError("Could not read " + path.string());
    std::string bytes;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

// The handle of one phone, shared by its lockdown client and its services.
struct Phone {
    // Takes over the handle: from here on the last shared_ptr to the Phone frees it, and nobody
    // else may.
    explicit Phone(idevice_t d) : device(d) {}
    ~Phone() { idevice_free(device); }
    // A copy would free the same handle a second time.
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;
    idevice_t device;
};

// Declared early because the client classes refer to Library while Library builds them. Their
// methods that call offload are therefore defined after Library is complete.
class Library;

// A lockdown client together with a share in its phone. client_ is null once close() has run. The
// awaitables of value, ios_version and close use this object on a pool thread, so it must stay
// alive until they complete.
class ImdLockdown : public Lockdown {
  public:
    ImdLockdown(Library& lib, std::shared_ptr<Phone> phone, lockdownd_client_t client)
        : lib_(lib), phone_(std::move(phone)), client_(client) {}
    // The body runs before the members go, so the client is freed while phone_ still holds the
    // device it talks through. After close() there is nothing left to free.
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
    // The caller owns the returned descriptor and must free it with
    // lockdownd_service_descriptor_free.
    lockdownd_service_descriptor_t start_service(const char* name);

    const std::shared_ptr<Phone>& phone() const { return phone_; }

  private:
    Library& lib_;
    std::shared_ptr<Phone> phone_;
    lockdownd_client_t client_;
};

// Owns the service connection it is given. set and clear build their bytes on the calling thread
// and write them on a pool thread, which uses this object, so it must live until the awaitable
// completes. Nothing is read back.
class SimulateLocation : public LocationSimulation {
  public:
    SimulateLocation(Library& lib, std::shared_ptr<Phone> phone, service_client_t service)
        : lib_(lib), phone_(std::move(phone)), service_(service) {}
    // The connection is freed here, before phone_ gives up its share of the device handle.
    ~SimulateLocation() override { service_client_free(service_); }

    awaitable<void> set(double lat, double lon) override;
    awaitable<void> clear() override;

  private:
    void send(const std::string& bytes);

    Library& lib_;
    std::shared_ptr<Phone> phone_;
    service_client_t service_;
};

// What a blocking open of the CoreDeviceProxy service hands back to the loop.
struct ProxyConnection {
    // Passed on to the ModernDiscovery, where it serves for mounting the image later.
    std::shared_ptr<ImdLockdown> lockdown;
    // A duplicated descriptor, or -1 for none. It is a plain number that closes nothing when the
    // struct goes; ModernTunnel::open hands it on to the tunnel.
    int fd = -1;
    PairIdentity identity;
};

// The phone's service discovery inside its tunnel, with the lockdown client
// the developer disk image is mounted through.
class ModernDiscovery : public ServiceDiscovery {
  public:
    // Mounting copies this pointer into its job, so the client lives on even if the tunnel is
    // closed meanwhile.
    std::shared_ptr<ImdLockdown> lockdown;
    // The instruments channel refers to this tunnel weakly, so the discovery decides how long it
    // lives.
    std::shared_ptr<CoreDeviceTunnel> tunnel;
    std::shared_ptr<DiscoveryConnection> discovery_connection;
    ServicePorts services;
};

// discovery_ is set once an opening has fully succeeded and is emptied by close(). A failed open
// thus leaves nothing to close, and a second close does nothing.
class ModernTunnel : public Tunnel {
  public:
    ModernTunnel(Library& lib, std::string serial) : lib_(lib), serial_(std::move(serial)) {}

    awaitable<std::shared_ptr<ServiceDiscovery>> open() override;
    awaitable<void> close() override;

  private:
    Library& lib_;
    std::string serial_;
    std::shared_ptr<ModernDiscovery> discovery_;
};

class Library : public DeviceLibrary {
  public:
    Library(std::filesystem::path disk_images, std::string signing_url)
        : disk_images_(std::move(disk_images)), signing_url_(std::move(signing_url)) {}
    // Waits for the jobs already handed to the pool, since they use the paths and methods of this
    // object.
    ~Library() override { pool_.join(); }

    // Runs a blocking call on the worker pool; the caller resumes on its own loop.
    // Callers return this awaitable instead of awaiting it in a coroutine of
    // their own: g++ 12 miscopies strings that a lambda captures from a
    // coroutine's parameters, which corrupts the heap.
    template <typename F>
    awaitable<std::invoke_result_t<F>> offload(F f) {
        using R = std::invoke_result_t<F>;
        // The job is moved into the coroutine, which keeps its captures alive while it runs. What
        // it throws comes out at the caller's co_await, so blocking code can report failures by
        // plain exceptions.
        return asio::co_spawn(
            pool_.get_executor(), [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); },
            asio::use_awaitable);
    }

    // A phone reachable by cable and by network can be listed twice, with the same serial and
    // different connection types.
    awaitable<std::vector<UsbmuxEntry>> list_devices() override {
        return offload([] {
            idevice_info_t* list = nullptr;
            int count = 0;
            const idevice_error_t rc = idevice_get_device_list_extended(&list, &count);
            if (rc != IDEVICE_E_SUCCESS)
                throw idevice_failure(rc);
            std::vector<UsbmuxEntry> entries;
            for (int i = 0; i < count; ++i) {
                // A missing udid becomes an empty serial, and any connection type other than the
                // network one counts as USB.
                entries.push_back({list[i]->udid ? list[i]->udid : "",
                                   list[i]->conn_type == CONNECTION_NETWORK ? "Network" : "USB"});
            }
            idevice_device_list_extended_free(list);
            return entries;
        });
    }

    // The awaitable is returned before the job has run, so the lambda must own both strings;
    // references to the parameters would dangle.
    awaitable<std::shared_ptr<Lockdown>> open_lockdown(
        std::string serial, std::optional<std::string> connection) override {
        return offload([this, serial = std::move(serial),
                        connection = std::move(connection)]() -> std::shared_ptr<Lockdown> {
            return open_lockdown_now(serial, connection);
        });
    }

    // The blocking form. open_proxy calls it directly because it is on a pool thread already and
    // needs no second one.
    std::shared_ptr<ImdLockdown> open_lockdown_now(const std::string& serial,
                                                   const std::optional<std::string>& connection) {
        // Stays 0 when no connection is asked for, or when the text is neither "USB" nor
        // "Network"; an empty optional equals neither.
        int lookup = 0;  // the library's default
        if (connection == "USB")
            lookup = IDEVICE_LOOKUP_USBMUX;
        if (connection == "Network")
            lookup = IDEVICE_LOOKUP_NETWORK;
        idevice_t device = nullptr;
        const idevice_error_t rc =
            idevice_new_with_options(&device, serial.c_str(), static_cast<idevice_options>(lookup));
        if (rc != IDEVICE_E_SUCCESS)
            throw idevice_failure(rc);
        // Wrapped before the handshake, so that a failing handshake still frees the device handle.
        auto phone = std::make_shared<Phone>(device);
        lockdownd_client_t client = nullptr;
        // This is the step where a locked or untrusting phone shows itself; lockdown_failure gives
        // those cases their kinds.
        const lockdownd_error_t lrc = lockdownd_client_new_with_handshake(device, &client, LABEL);
        if (lrc != LOCKDOWN_E_SUCCESS)
            throw lockdown_failure(lrc);
        return std::make_shared<ImdLockdown>(*this, std::move(phone), client);
    }

    // The client must come from this library, as the cast throws std::bad_cast for any other. The
    // job keeps a reference to it, not a share, so the caller must keep it alive until the mount
    // is done.
    awaitable<void> mount_image(Lockdown& client) override {
        auto& lockdown = dynamic_cast<ImdLockdown&>(client);
        return offload([this, &lockdown] { mount_developer_image(lockdown); });
    }

    // Unlike the lockdown form, the job holds its own share of the client, so the discovery may go
    // while the mount runs.
    awaitable<void> mount_image(ServiceDiscovery& discovery) override {
        auto& modern = dynamic_cast<ModernDiscovery&>(discovery);
        return offload([this, lockdown = modern.lockdown] { mount_personalized_image(*lockdown); });
    }

    // Needs a client of this library that stays alive until the awaitable completes, since the job
    // refers to it.
    awaitable<std::shared_ptr<LocationSimulation>> simulate_location_service(
        Lockdown& client) override {
        auto& lockdown = dynamic_cast<ImdLockdown&>(client);
        return offload([this, &lockdown]() -> std::shared_ptr<LocationSimulation> {
            lockdownd_service_descriptor_t svc = lockdown.start_service(SIMULATE_LOCATION_SERVICE);
            service_client_t service = nullptr;
            const service_error_t rc = service_client_new(lockdown.phone()->device, svc, &service);
            // Freed before the result is looked at, so that success and failure both release it.
            lockdownd_service_descriptor_free(svc);
            if (rc != SERVICE_E_SUCCESS)
                throw DeviceError("Could not open the location service (error " +
                                  std::to_string(rc) + ").");
            // The service shares the phone but not the lockdown client, so that client may be
            // closed without freeing the device under it.
            return std::make_shared<SimulateLocation>(*this, lockdown.phone(), service);
        });
    }

    // Makes the object alone; the phone is not contacted until open().
    std::shared_ptr<Tunnel> create_tunnel(std::string serial) override {
        return std::make_shared<ModernTunnel>(*this, std::move(serial));
    }

    // The port is looked up once, at creation, while the tunnel is checked at each connect. The
    // discovery must therefore have its services listed already.
    std::shared_ptr<InstrumentsChannel> create_instruments(
        std::shared_ptr<ServiceDiscovery> discovery) override {
        auto modern = std::dynamic_pointer_cast<ModernDiscovery>(discovery);
        const auto port = modern->services.port_of(INSTRUMENTS_SERVICE);
        // Weak, so that a channel left over does not keep a closed tunnel alive.
        std::weak_ptr<CoreDeviceTunnel> tunnel = modern->tunnel;
        return make_instruments_channel(
            [tunnel, port](std::uint16_t p) -> awaitable<std::shared_ptr<ByteStream>> {
                // A tunnel that is gone and one that lost its phone look the same to the user, so
                // both give the same text.
                auto live = tunnel.lock();
                if (!live || live->lost())
                    throw DeviceError(LOST_PHONE_TEXT);
                // Reported at connect time and not at creation, so a missing service comes out as
                // an awaited connection failure with the Developer Mode kind. The port given to
                // the channel is 0 in that case.
                if (!port)
                    throw DeviceError(kinds::developer_mode,
                                      "The phone does not offer the developer instruments: "
                                      "is Developer Mode on and the disk image mounted?");
                return live->connect(p);
            },
            port.value_or(0));
    }

    // Opens the phone's lockdown and its CoreDeviceProxy service (blocking).
    ProxyConnection open_proxy(const std::string& serial);

  private:
    void mount_developer_image(ImdLockdown& lockdown);
    void mount_personalized_image(ImdLockdown& lockdown);

    // Holds one folder per major.minor iOS version for the lockdown path, and "Personalized" for
    // the tunnel path.
    std::filesystem::path disk_images_;
    // Used when the phone has kept no ticket for the image.
    std::string signing_url_;
    // Two threads, so a third blocking job waits until one of the first two is done. A long image
    // upload takes up one of them.
    asio::thread_pool pool_{2};
};

// Not a coroutine: it moves both strings into the job and returns at once. The fallback also
// stands in for a value that is present but empty.
awaitable<std::string> ImdLockdown::value(std::string key, std::string fallback) {
    return lib_.offload([this, key = std::move(key), fallback = std::move(fallback)] {
        return read_text(nullptr, key.c_str(), fallback);
    });
}

// An absent version is read as empty text and then turned into a failure, so a caller never gets
// an empty string.
awaitable<std::string> ImdLockdown::ios_version() {
    return lib_.offload([this] {
        std::string version = read_text(nullptr, "ProductVersion", "");
        if (version.empty())
            throw DeviceError("The phone did not tell its iOS version.");
        return version;
    });
}

// Swapping in null makes a second close, and the destructor after it, do nothing. No value or
// service may be asked for afterwards.
awaitable<void> ImdLockdown::close() {
    return lib_.offload([this] {
        if (client_)
            lockdownd_client_free(std::exchange(client_, nullptr));
    });
}

// A key the phone does not have gives the fallback, while any other error throws. A null domain
// asks for the phone's general values.
std::string ImdLockdown::read_text(const char* domain, const char* key, std::string fallback) {
    plist_t raw = nullptr;
    const lockdownd_error_t rc = lockdownd_get_value(client_, domain, key, &raw);
    // Wrapped before the checks below, so each way out of the function releases the node.
    Plist node(raw);
    if (rc == LOCKDOWN_E_MISSING_KEY || rc == LOCKDOWN_E_MISSING_VALUE)
        return fallback;
    if (rc != LOCKDOWN_E_SUCCESS)
        throw lockdown_failure(rc);
    std::string text = plist_text(node.get());
    return text.empty() ? fallback : text;
}

// Throws when the phone plainly says the switch is off. A failed query or an odd answer passes
// silently, so returning does not prove that the mode is on.
void ImdLockdown::check_developer_mode() {
    plist_t raw = nullptr;
    if (lockdownd_get_value(client_, "com.apple.security.mac.amfi", "DeveloperModeStatus", &raw) !=
        LOCKDOWN_E_SUCCESS)
        return;  // phones before iOS 16 have no such switch
    Plist node(raw);
    // Starts as on, so a missing or non-boolean value does not block the user.
    uint8_t on = 1;
    if (node && plist_get_node_type(node.get()) == PLIST_BOOLEAN)
        plist_get_bool_val(node.get(), &on);
    if (!on)
        throw DeviceError(kinds::developer_mode, "Developer Mode is off on the phone.");
}

// On failure Developer Mode is asked about first, because its being off is a reason the user can
// act on. If that check passes, the original code is reported.
lockdownd_service_descriptor_t ImdLockdown::start_service(const char* name) {
    lockdownd_service_descriptor_t svc = nullptr;
    const lockdownd_error_t rc = lockdownd_start_service(client_, name, &svc);
    if (rc != LOCKDOWN_E_SUCCESS) {
        check_developer_mode();
        throw lockdown_failure(rc);
    }
    return svc;
}

// The message is a 32-bit 0, then each coordinate as a 32-bit length and its text, numbers highest
// byte first. With the texts "48.5" and "-3.25" that is 4 + 4 + 4 + 4 + 5 = 21 bytes.
awaitable<void> SimulateLocation::set(double lat, double lon) {
    std::string bytes;
    const std::string lat_text = shortest_text(lat), lon_text = shortest_text(lon);
    wire::put_be<std::uint32_t>(bytes, 0);
    wire::put_be<std::uint32_t>(bytes, static_cast<std::uint32_t>(lat_text.size()));
    bytes += lat_text;
    wire::put_be<std::uint32_t>(bytes, static_cast<std::uint32_t>(lon_text.size()));
    bytes += lon_text;
    return lib_.offload([this, bytes = std::move(bytes)] { send(bytes); });
}

// The clear command is the number 1 alone, so the four bytes 00 00 00 01.
awaitable<void> SimulateLocation::clear() {
    std::string bytes;
    wire::put_be<std::uint32_t>(bytes, 1);
    return lib_.offload([this, bytes = std::move(bytes)] { send(bytes); });
}

// service_send may take less than it is offered, so the rest is sent again from where it stopped:
// if 8 of 21 bytes went, the next call offers 13 from offset 8.
void SimulateLocation::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        uint32_t sent = 0;
        const service_error_t rc = service_send(service_, bytes.data() + done,
                                                static_cast<uint32_t>(bytes.size() - done), &sent);
        // Zero bytes sent without an error counts as a lost phone too; otherwise the loop would
        // never end.
        if (rc != SERVICE_E_SUCCESS || sent == 0)
            throw DeviceError(LOST_PHONE_TEXT);
        done += sent;
    }
}

// Reads the mounter's reply: "Complete", or an error that may only say that
// an image is there already.
void check_mount_reply(plist_t reply) {
    if (plist_text(reply, "Status") == "Complete")
        return;
    std::string error = plist_text(reply, "Error");
    const std::string detail = plist_text(reply, "DetailedError");
    // The reason may stand in either field, so both are searched as one text.
    const std::string all = error + " " + detail;
    // A type of its own lets callers treat an image that is already there differently from a
    // refusal.
    if (all.find("already mounted") != std::string::npos)
        throw AlreadyMountedError("A developer disk image is mounted already.");
    if (all.find("DeviceLocked") != std::string::npos)
        throw DeviceError(kinds::password_required, "The phone is locked.");
    if (all.find("Developer mode is not enabled") != std::string::npos)
        throw DeviceError(kinds::developer_mode, "Developer Mode is off on the phone.");
    // Prefers the short error, then the detail, then a fixed phrase, so the message never ends in
    // nothing.
    if (error.empty())
        error = detail.empty() ? "no reason given" : detail;
    throw DeviceError("The phone refused the developer disk image: " + error);
}

// The callback through which the upload pulls the image, so the file is never held in memory
// whole. The last argument is the FILE that mount_developer_image opened, and 0 tells that it is
// at its end.
ssize_t read_image_chunk(void* buffer, size_t length, void* file) {
    return static_cast<ssize_t>(std::fread(buffer, 1, length, static_cast<std::FILE*>(file)));
}

// Mounts the image in four steps: ask whether one is mounted, find the files for this iOS version,
// upload the image, and mount it with the same signature. Runs on a pool thread and throws on
// failure, and also when an image is there already.
void Library::mount_developer_image(ImdLockdown& lockdown) {
    lockdownd_service_descriptor_t svc = lockdown.start_service(MOUNTER_SERVICE);
    mobile_image_mounter_client_t mounter = nullptr;
    const auto rc = mobile_image_mounter_new(lockdown.phone()->device, svc, &mounter);
    lockdownd_service_descriptor_free(svc);
    if (rc != MOBILE_IMAGE_MOUNTER_E_SUCCESS)
        throw DeviceError("Could not reach the phone's image mounter.");
    // From here on each way out, by return or exception, hangs up and then frees the mounter; the
    // hangup needs the client, so it comes first.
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

    // Asked before the files are looked for, so a phone with a mounted image needs none on this
    // computer.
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
    // Cuts at the second dot: "15.7.1" has dots at 2 and 4 and gives "15.7". "15.7" has no second
    // dot and "15" has none, so both stay whole.
    const std::size_t first = version.find('.');
    const std::string major_minor =
        first == std::string::npos ? version : version.substr(0, version.find('.', first + 1));
    const std::filesystem::path folder = disk_images_ / major_minor;
    const std::filesystem::path image = folder / "DeveloperDiskImage.dmg";
    const std::filesystem::path signature_path = folder / "DeveloperDiskImage.dmg.signature";
    std::error_code ec;
    // With an error code passed in, a missing folder reads as false instead of throwing a
    // filesystem error, and the user gets the text that says what to put where.
    if (!std::filesystem::is_regular_file(image, ec) ||
        !std::filesystem::is_regular_file(signature_path, ec))
        throw DeviceError("DiskImageMissing", "No developer disk image for iOS " + major_minor +
                                                  ": put DeveloperDiskImage.dmg and "
                                                  "DeveloperDiskImage.dmg.signature into " +
                                                  folder.string());

    const std::string signature = read_file(signature_path);
    std::FILE* f = std::fopen(image.c_str(), "rb");
    if (!f)
        throw DeviceError("Could not read " + image.string());
    const auto size = std::filesystem::file_size(image, ec);
    mrc = mobile_image_mounter_upload_image(
        mounter, "Developer", static_cast<size_t>(size), signature.data(),
        static_cast<uint16_t>(signature.size()), read_image_chunk, f);
    // Closed before the result is checked, so a failed upload does not leave the file open.
    std::fclose(f);
    if (mrc != MOBILE_IMAGE_MOUNTER_E_SUCCESS)
        throw mounter_failure(mrc);

    // raw still points at the lookup's answer, which looked owns. Without the reset, a call that
    // fails without setting it would give that node a second owner.
    raw = nullptr;
    mrc = mobile_image_mounter_mount_image(mounter, STAGING_PATH, signature.data(),
                                           static_cast<uint16_t>(signature.size()), "Developer",
                                           &raw);
    Plist reply(raw);
    // As in start_service, Developer Mode being off is the more useful answer, so it is checked
    // before the bare code is reported.
    if (mrc != MOBILE_IMAGE_MOUNTER_E_SUCCESS) {
        lockdown.check_developer_mode();
        throw mounter_failure(mrc);
    }
    // Success so far means that the phone answered; whether it mounted the image stands in the
    // answer itself.
    check_mount_reply(reply.get());
}

// The host identity of the phone's pair record, as usbmuxd keeps it.
PairIdentity read_pair_identity(const std::string& serial) {
    char* data = nullptr;
    uint32_t size = 0;
    // Without a record the tunnel has no identity to show, hence the not_trusted kind rather than
    // a plain error.
    if (usbmuxd_read_pair_record(serial.c_str(), &data, &size) != 0 || !data)
        throw DeviceError(kinds::not_trusted, "This computer has no pairing record for the phone.");
    plist_t raw = nullptr;
    plist_from_memory(data, size, &raw);
    // The parsed plist has its own copy of the data, so the buffer can go whether or not the
    // parsing worked.
    std::free(data);
    Plist record(raw);
    // Fetches one data entry as text. An unreadable record and a missing or wrongly typed entry
    // end in the same failure, since trusting the computer again is the cure for each.
    auto pem = [&](const char* key) {
        plist_t node = record ? plist_dict_get_item(record.get(), key) : nullptr;
        if (!node || plist_get_node_type(node) != PLIST_DATA)
            throw DeviceError(kinds::not_trusted,
                              "The pairing record for the phone lacks its certificates; "
                              "unplug the phone and trust this computer again.");
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        // Built from the length, as the bytes need not end in a zero. plist_get_data_val hands out
        // a copy, which is freed right after.
        std::string text(bytes, length);
        std::free(bytes);
        return text;
    };
    return {pem("HostCertificate"), pem("HostPrivateKey")};
}

// Blocking, on a pool thread. Opens lockdown, reads the pair record, starts the proxy service and
// connects to its port. The result carries a bare socket for the tunnel and the lockdown client
// for mounting.
ProxyConnection Library::open_proxy(const std::string& serial) {
    ProxyConnection opened;
    opened.lockdown = open_lockdown_now(serial, std::nullopt);
    opened.identity = read_pair_identity(serial);
    lockdownd_service_descriptor_t svc = nullptr;
    try {
        svc = opened.lockdown->start_service(CORE_DEVICE_PROXY_SERVICE);
    } catch (const DeviceError& e) {
        // A specific kind, such as a locked phone or Developer Mode being off, already names the
        // cause and is passed on. A plain DeviceError is explained as a phone without the service.
        if (e.kind() != "DeviceError")
            throw;
        throw DeviceError(std::string("The phone offers no tunnel service (") + e.what() +
                          "); it needs iOS 17.4 or later.");
    }
    // Copied out first, because the descriptor is freed on the next line.
    const uint16_t port = svc->port;
    lockdownd_service_descriptor_free(svc);
    modern_log.debug("CoreDeviceProxy service on port " + std::to_string(port));
    idevice_connection_t connection = nullptr;
    const idevice_error_t rc = idevice_connect(opened.lockdown->phone()->device, port, &connection);
    if (rc != IDEVICE_E_SUCCESS)
        throw idevice_failure(rc);
    int fd = -1;
    idevice_connection_get_fd(connection, &fd);
    // The tunnel speaks its own TLS on the socket; the library's handle goes.
    opened.fd = fd >= 0 ? ::dup(fd) : -1;
    // Closes the library's own descriptor; the duplicate keeps the socket itself open.
    // Disconnecting before the check releases the handle even when the duplication failed.
    idevice_disconnect(connection);
    if (opened.fd < 0)
        throw DeviceError(LOST_PHONE_TEXT);
    return opened;
}

// The blocking part runs on the pool, while the tunnel and the discovery run on the caller's
// executor. discovery_ is assigned last, so close() does not see a half-opened tunnel.
awaitable<std::shared_ptr<ServiceDiscovery>> ModernTunnel::open() {
    ProxyConnection opened = co_await lib_.offload([this] { return lib_.open_proxy(serial_); });
    auto discovery = std::make_shared<ModernDiscovery>();
    discovery->lockdown = opened.lockdown;
    // Counted from here, so the time spent on lockdown and the proxy service is not taken from the
    // tunnel's budget.
    const auto deadline = std::chrono::steady_clock::now() + TUNNEL_TIME;
    discovery->tunnel = co_await CoreDeviceTunnel::open(opened.fd, opened.identity, deadline);
    const cdtunnel::Parameters& tunnel = discovery->tunnel->parameters();
    modern_log.debug("tunnel open: we are " + tunnel.address + ", the phone " +
                     tunnel.server_address + ", service discovery on port " +
                     std::to_string(tunnel.rsd_port) + ", mtu " + std::to_string(tunnel.mtu));
    // Failures before this point leave no tunnel to close. From here on the tunnel is up, and the
    // handler below must take it down.
    try {
        discovery->discovery_connection = std::make_shared<DiscoveryConnection>(
            co_await discovery->tunnel->connect(discovery->tunnel->parameters().rsd_port));
        discovery->services = co_await discovery->discovery_connection->open(deadline);
        const auto instruments = discovery->services.port_of(INSTRUMENTS_SERVICE);
        modern_log.debug("service discovery lists " +
                         std::to_string(discovery->services.ports.size()) +
                         " services; the instruments " +
                         (instruments ? "on port " + std::to_string(*instruments) : "missing"));
    } catch (...) {
        // Nothing stays open when the opening fails.
        if (discovery->discovery_connection)
            discovery->discovery_connection->close();
        // A plain close without a flush: a co_await is not allowed in a handler, and a tunnel that
        // failed to open has nothing worth waiting for.
        discovery->tunnel->close();
        throw;
    }
    // The tunnel keeps a share for close(), and the caller gets another.
    discovery_ = discovery;
    co_return discovery;
}

awaitable<void> ModernTunnel::close() {
    // Taken out before the first co_await, so a second close that comes in during the flush finds
    // nothing and returns.
    auto discovery = std::exchange(discovery_, nullptr);
    if (!discovery)
        co_return;
    if (discovery->discovery_connection)
        discovery->discovery_connection->close();
    // What is still queued gets up to half a second to go out, which is why this comes before the
    // tunnel's close. Lockdown is closed last, on the pool.
    co_await discovery->tunnel->flush(std::chrono::milliseconds(500));
    discovery->tunnel->close();
    co_await discovery->lockdown->close();
}

// The image mounter spoken directly: the personalized commands are newer
// than the library's own mounter client.
class MounterConnection {
  public:
    // Starts the service through lockdown and connects to it. If this throws, the destructor does
    // not run, so no hangup is sent over a connection that was never made.
    explicit MounterConnection(ImdLockdown& lockdown) {
        lockdownd_service_descriptor_t svc = lockdown.start_service(MOUNTER_SERVICE);
        const service_error_t rc = service_client_new(lockdown.phone()->device, svc, &client_);
        lockdownd_service_descriptor_free(svc);
        if (rc != SERVICE_E_SUCCESS)
            throw DeviceError("Could not reach the phone's image mounter.");
    }
    // Says goodbye without waiting for an answer. A lost phone is ignored here, since an exception
    // leaving a destructor would end the program and the client still has to be freed.
    ~MounterConnection() {
        try {
            Plist bye(plist_new_dict());
            plist_dict_set_item(bye.get(), "Command", plist_new_string("Hangup"));
            send(frame_plist(bye.get()));
        } catch (const DeviceError&) {
        }
        service_client_free(client_);
    }
    MounterConnection(const MounterConnection&) = delete;
    MounterConnection& operator=(const MounterConnection&) = delete;

    // Sends {Command: command, ...members} and reads the answer.
    Plist command(const char* command, plist_t members = nullptr) {
        // Takes over members and adds the command to it, so the caller must neither use nor free
        // that dictionary afterwards. Without members the request holds the command alone.
        Plist request(members ? members : plist_new_dict());
        plist_dict_set_item(request.get(), "Command", plist_new_string(command));
        send(frame_plist(request.get()));
        return receive();
    }

    // Sends the bytes as they are, so it serves for framed requests and for the raw image. Each
    // call offers at most 1 MiB: an image of 2.5 MiB takes at least three calls.
    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            uint32_t sent = 0;
            const std::size_t n = std::min<std::size_t>(bytes.size() - done, 1 << 20);
            if (service_send(client_, bytes.data() + done, static_cast<uint32_t>(n), &sent) !=
                    SERVICE_E_SUCCESS ||
                sent == 0)
                throw DeviceError(LOST_PHONE_TEXT);
            done += sent;
        }
    }

    // The first four bytes tell the size of the whole frame, themselves included, hence the
    // subtraction: a frame of 304 bytes leaves 300 to read.
    Plist receive() {
        std::string framed = read(4);
        try {
            framed += read(*framed_plist_size(framed) - 4);
            return parse_framed_plist(framed);
        } catch (const std::runtime_error& e) {
            throw DeviceError(std::string("The image mounter answered oddly: ") + e.what());
        }
    }

  private:
    // Returns exactly n bytes or throws. The 30 seconds apply to each receive and not to the
    // whole, so a slow answer that keeps coming is not cut off.
    std::string read(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            uint32_t part = 0;
            const service_error_t rc = service_receive_with_timeout(
                client_, out.data() + got, static_cast<uint32_t>(n - got), &part, 30000);
            if (rc != SERVICE_E_SUCCESS || part == 0)
                throw DeviceError(rc == SERVICE_E_TIMEOUT ? SLOW_PHONE_TEXT : LOST_PHONE_TEXT);
            got += part;
        }
        return out;
    }

    service_client_t client_ = nullptr;
};

// Gives the 48 raw bytes, not hex text. They may contain zeros, so the string is built with its
// length.
std::string sha384(const std::string& bytes) {
    unsigned char digest[SHA384_DIGEST_LENGTH];
    SHA384(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The file a build identity names for `component`, or `fallback`.
std::filesystem::path component_path(plist_t identity, const char* component,
                                     const std::filesystem::path& folder, const char* fallback) {
    // Each step gives null when the one before is missing, so an identity without this component
    // ends at the fallback.
    plist_t manifest = plist_dict_get_item(identity, "Manifest");
    plist_t entry = manifest ? plist_dict_get_item(manifest, component) : nullptr;
    plist_t info = entry ? plist_dict_get_item(entry, "Info") : nullptr;
    const std::string path = plist_text(info, "Path");
    std::error_code ec;
    // For the path "a/b.dmg" this tries folder/a/b.dmg and then folder/b.dmg, so it works whether
    // or not the subfolders were copied. The fallback is returned unchecked; the caller tests that
    // the file exists.
    for (const std::filesystem::path& candidate :
         {folder / path, folder / std::filesystem::path(path).filename()})
        if (!path.empty() && std::filesystem::is_regular_file(candidate, ec))
            return candidate;
    return folder / fallback;
}

// A mounter answer that is an error, as the failure the user should read.
void check_mounter_answer(plist_t answer, const char* what) {
    // Passing means that there was no error text, not that the answer holds what was asked for;
    // callers check the fields they need.
    const std::string error = plist_text(answer, "Error");
    if (error.empty())
        return;
    check_mount_reply(answer);  // the known reasons, with their kinds
    throw DeviceError(std::string("The phone's image mounter refused ") + what + ": " + error);
}

// Holds one conversation over a single mounter connection: look for a mounted image, identify the
// phone, get a ticket, send the image, mount it. Each command must have its answer read before the
// next is sent, as answers are matched by order alone. Runs on a pool thread, the request to the
// signing server included.
void Library::mount_personalized_image(ImdLockdown& lockdown) {
    lockdown.check_developer_mode();
    MounterConnection mounter(lockdown);

    plist_t lookup = plist_new_dict();
    plist_dict_set_item(lookup, "ImageType", plist_new_string("Personalized"));
    Plist looked = mounter.command("LookupImage", lookup);
    plist_t signatures = plist_dict_get_item(looked.get(), "ImageSignature");
    // The signature may come as a list or as a single data node; an empty list means nothing is
    // mounted.
    if (signatures &&
        ((plist_get_node_type(signatures) == PLIST_ARRAY && plist_array_get_size(signatures) > 0) ||
         plist_get_node_type(signatures) == PLIST_DATA))
        throw AlreadyMountedError("A developer disk image is mounted already.");

    // The files as Xcode keeps them: right in the folder, or in its Restore
    // folder when the whole iOS_DDI folder was copied.
    std::filesystem::path folder = disk_images_ / "Personalized";
    std::error_code ec;
    // Files right in the folder win; Restore is tried when the manifest is not there.
    if (!std::filesystem::is_regular_file(folder / "BuildManifest.plist", ec) &&
        std::filesystem::is_regular_file(folder / "Restore" / "BuildManifest.plist", ec))
        folder /= "Restore";
    if (!std::filesystem::is_regular_file(folder / "BuildManifest.plist", ec))
        // (The advice table reads "trust" as a pairing problem, so these
        // texts name no cache file.)
        throw DeviceError("DiskImageMissing",
                          "No developer disk image for iOS 17 and later: copy the files of "
                          "Xcode's iOS_DDI folder into " +
                              folder.string() + " (see README)");
    const std::string manifest_bytes = read_file(folder / "BuildManifest.plist");
    plist_t raw = nullptr;
    plist_from_memory(manifest_bytes.data(), static_cast<uint32_t>(manifest_bytes.size()), &raw);
    Plist manifest(raw);

    plist_t query = plist_new_dict();
    plist_dict_set_item(query, "PersonalizedImageType", plist_new_string("DeveloperDiskImage"));
    Plist identified = mounter.command("QueryPersonalizationIdentifiers", query);
    check_mounter_answer(identified.get(), "to identify itself");
    // A borrowed node inside identified, which must therefore stay alive until the signing request
    // has been built.
    plist_t identifiers = plist_dict_get_item(identified.get(), "PersonalizationIdentifiers");
    if (!identifiers || plist_get_node_type(identifiers) != PLIST_DICT)
        throw DeviceError("The phone's image mounter did not identify the phone.");
    plist_t identity = pick_build_identity(manifest.get(), identifiers);

    const std::filesystem::path image_path =
        component_path(identity, "PersonalizedDMG", folder, "Image.dmg");
    const std::filesystem::path trust_path =
        component_path(identity, "LoadableTrustCache", folder, "Image.dmg.trustcache");
    if (!std::filesystem::is_regular_file(image_path, ec) ||
        !std::filesystem::is_regular_file(trust_path, ec))
        throw DeviceError("DiskImageMissing", "The developer disk image in " + folder.string() +
                                                  " is incomplete: both files its "
                                                  "BuildManifest.plist names are needed (see "
                                                  "README)");
    // Read whole, unlike on the lockdown path, because the digest is needed before the first byte
    // is sent.
    const std::string image = read_file(image_path);
    const std::string trust_cache = read_file(trust_path);
    // This is how the phone is asked for a ticket: by the digest of the very image that will be
    // sent.
    const std::string digest = sha384(image);

    // A ticket the phone kept from an earlier mount is used again.
    plist_t ask = plist_new_dict();
    plist_dict_set_item(ask, "PersonalizedImageType", plist_new_string("DeveloperDiskImage"));
    plist_dict_set_item(ask, "ImageType", plist_new_string("DeveloperDiskImage"));
    plist_dict_set_item(ask, "ImageSignature", plist_new_data(digest.data(), digest.size()));
    // The answer is not checked for an error, because having no ticket is a normal case: the
    // string below is then empty and a new one is requested.
    Plist kept = mounter.command("QueryPersonalizationManifest", ask);
    std::string ticket = plist_bytes(kept.get(), "ImageSignature");
    modern_log.debug(ticket.empty() ? "disk image: asking the signing server for a ticket"
                                    : "disk image: the phone kept a ticket");
    if (ticket.empty()) {
        plist_t nonce_query = plist_new_dict();
        plist_dict_set_item(nonce_query, "PersonalizedImageType",
                            plist_new_string("DeveloperDiskImage"));
        // The phone's nonce goes into the signing request, so it is asked for when a new ticket is
        // needed and not before.
        Plist nonce_answer = mounter.command("QueryNonce", nonce_query);
        check_mounter_answer(nonce_answer.get(), "to give its nonce");
        const std::string nonce = plist_bytes(nonce_answer.get(), "PersonalizationNonce");
        if (nonce.empty())
            throw DeviceError("The phone's image mounter gave no nonce.");
        // Joins what the image's manifest says, what the phone says about itself, and the nonce.
        Plist request = signing_request(identity, identifiers, nonce);
        ticket = request_ticket(signing_url_, request.get());
    }

    // Announces the size, since the image follows as raw bytes without a length in front. The
    // signature here is the ticket, not the digest used in the query above.
    plist_t receive = plist_new_dict();
    plist_dict_set_item(receive, "ImageType", plist_new_string("Personalized"));
    plist_dict_set_item(receive, "ImageSize", plist_new_uint(image.size()));
    plist_dict_set_item(receive, "ImageSignature", plist_new_data(ticket.data(), ticket.size()));
    Plist ready = mounter.command("ReceiveBytes", receive);
    check_mounter_answer(ready.get(), "the disk image");
    // The image may go out only after this acknowledgement; any other status means the phone is
    // not waiting for raw bytes.
    if (plist_text(ready.get(), "Status") != "ReceiveBytesAck")
        throw DeviceError("The phone's image mounter did not take the disk image.");
    mounter.send(image);
    // The phone answers once more after the bytes. Left unread, this answer would be taken for the
    // reply to MountImage.
    Plist received = mounter.receive();
    check_mounter_answer(received.get(), "the disk image");

    // The trust cache travels inside this request, so it needs no upload of its own. The ticket
    // must be the same one that announced the image.
    plist_t mount = plist_new_dict();
    plist_dict_set_item(mount, "ImageType", plist_new_string("Personalized"));
    plist_dict_set_item(mount, "ImageSignature", plist_new_data(ticket.data(), ticket.size()));
    plist_dict_set_item(mount, "ImageTrustCache",
                        plist_new_data(trust_cache.data(), trust_cache.size()));
    Plist mounted = mounter.command("MountImage", mount);
    // Stricter than the checks before: anything but the status "Complete" throws, even an answer
    // without an error text.
    check_mount_reply(mounted.get());
    modern_log.debug("disk image mounted (" + std::to_string(image.size()) + " bytes)");
}

}  // namespace

// No phone or file is touched here, so missing disk images show up when a mount is tried.
std::shared_ptr<DeviceLibrary> make_imobiledevice_library(std::filesystem::path disk_images,
                                                          std::string signing_url) {
    return std::make_shared<Library>(std::move(disk_images), std::move(signing_url));
}

}  // namespace wandrel::device
