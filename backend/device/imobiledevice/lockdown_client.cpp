/*
 * Holds one phone's lockdown session and does the work that goes through it: reading values,
 * mounting images, showing Developer Mode, and starting the location and tunnel services. `open`
 * makes the device handle and then the session, and the client keeps both. The awaitable
 * operations hand lambdas to the worker pool, where the blocking helpers use the shared `client_`;
 * those lambdas hold a plain `this`, so the caller must keep the client alive until they finish.
 * Library error codes are turned into DeviceError, whose kind decides how later code treats the
 * failure. A tunnel gets a callback into this client and opens its socket through that.
 */
#include "backend/device/imobiledevice/lockdown_client.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <libimobiledevice/property_list_service.h>
#include <libimobiledevice/service.h>
#include <plist/plist.h>
#include <usbmuxd.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/common/log.hpp"
#include "backend/device/imobiledevice/image_mounter.hpp"
#include "backend/device/imobiledevice/simulate_location.hpp"
#include "backend/device/wire/byte_stream.hpp"
#include "backend/device/wire/plist_tools.hpp"
#include "backend/platform/socket_copy.hpp"

namespace wandrel::device {

namespace {

using boost::asio::awaitable;

constexpr const char* AMFI_SERVICE = "com.apple.amfi.lockdown";
constexpr const char* AMFI_DOMAIN = "com.apple.security.mac.amfi";
constexpr const char* CORE_DEVICE_PROXY_SERVICE =
    "com.apple.internal.devicecompute.CoreDeviceProxy";
constexpr logging::Logger tunnel_log{"wandrel.device.modern"};

// The host identity of the phone's pair record, as usbmuxd keeps it.
PairIdentity read_pair_identity(const std::string& serial) {
    char* data = nullptr;
    uint32_t size = 0;
    if (usbmuxd_read_pair_record(serial.c_str(), &data, &size) != 0 || !data)
        throw DeviceError(FailureKind::not_trusted,
                          "This computer has no pairing record for the phone.");
    plist_t raw = nullptr;
    plist_from_memory(data, size, &raw);
    // The buffer is malloc'ed by libusbmuxd and no longer needed once parsed. Data that does not
    // parse leaves `raw` null, which `pem` below reports as missing certificates.
    std::free(data);
    Plist record(raw);
    auto pem = [&](const char* key) {
        plist_t node = record ? plist_dict_get_item(record.get(), key) : nullptr;
        if (!node || plist_get_node_type(node) != PLIST_DATA)
            throw DeviceError(FailureKind::not_trusted,
                              "The pairing record for the phone lacks its certificates; "
                              "unplug the phone and trust this computer again.");
        return plist_bytes(node);
    };
    // The braces evaluate left to right, so a record that lacks both entries fails on the
    // certificate. The order has to match the fields of PairIdentity.
    return {pem("HostCertificate"), pem("HostPrivateKey")};
}

}  // namespace

// Returns the error instead of throwing it, so the `throw` stays visible at the call. Only a
// missing device gets a kind of its own here; a code without a text is shown as its number, so -2
// reads "Device connection error -2."
DeviceError idevice_failure(idevice_error_t code) {
    if (code == IDEVICE_E_NO_DEVICE)
        return {FailureKind::no_device, "No device connected."};
    if (code == IDEVICE_E_TIMEOUT)
        return DeviceError("The phone did not answer in time.");
    return DeviceError("Device connection error " + std::to_string(code) + ".");
}

// The kind matters as much as the text: `open_core_device_proxy` rewords only errors of kind
// `device` and lets the others through. Codes not listed here get kind `lockdown`, so they pass it
// unchanged.
DeviceError lockdown_failure(lockdownd_error_t code) {
    switch (code) {
        case LOCKDOWN_E_PASSWORD_PROTECTED:
            return {FailureKind::password_required, "The phone is locked with its passcode."};
        case LOCKDOWN_E_USER_DENIED_PAIRING:
            return {FailureKind::not_trusted, "The user denied pairing on the phone."};
        case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
            return {FailureKind::not_trusted,
                    "The phone is waiting for the user to trust this computer."};
        case LOCKDOWN_E_INVALID_HOST_ID:
            return {FailureKind::not_trusted, "The phone does not know this computer any more."};
        case LOCKDOWN_E_MUX_ERROR:
            return DeviceError("The connection to the phone failed.");
        case LOCKDOWN_E_INVALID_SERVICE:
            return DeviceError("The phone does not offer the developer service.");
        case LOCKDOWN_E_SERVICE_LIMIT:
            return {FailureKind::already_active,
                    "The phone has a tunnel open already (another program?) — close it first."};
        default:
            return {FailureKind::lockdown, "Lockdown error " + std::to_string(code) + "."};
    }
}

LockdownClient::LockdownClient(WorkerPool& workers, std::string serial,
                               std::shared_ptr<PhoneHandle> phone, lockdownd_client_t client,
                               DiskImageSettings images, TunnelMaker make_tunnel)
    : workers_(workers),
      serial_(std::move(serial)),
      phone_(std::move(phone)),
      client_(client),
      images_(std::move(images)),
      make_tunnel_(std::move(make_tunnel)) {}

// Frees the session only if `close` has not done so. The body runs before the members go, so the
// session ends while `phone_` still holds the device handle it was made on.
LockdownClient::~LockdownClient() {
    if (client_)
        lockdownd_client_free(client_);
}

std::shared_ptr<LockdownClient> LockdownClient::open(WorkerPool& workers, const std::string& serial,
                                                     const std::optional<std::string>& connection,
                                                     DiskImageSettings images,
                                                     TunnelMaker make_tunnel) {
    int lookup = 0;  // the library's default
    // An empty `connection` equals neither string, so `lookup` stays 0, as it does for a name
    // other than these two.
    if (connection == "USB")
        lookup = IDEVICE_LOOKUP_USBMUX;
    if (connection == "Network")
        lookup = IDEVICE_LOOKUP_NETWORK;
    idevice_t device = nullptr;
    const idevice_error_t rc =
        idevice_new_with_options(&device, serial.c_str(), static_cast<idevice_options>(lookup));
    if (rc != IDEVICE_E_SUCCESS)
        throw idevice_failure(rc);
    // Owned from here on, so a failed handshake below frees the device handle when it throws.
    auto phone = std::make_shared<PhoneHandle>(device);
    lockdownd_client_t client = nullptr;
    const lockdownd_error_t lrc =
        lockdownd_client_new_with_handshake(device, &client, LOCKDOWN_LABEL);
    if (lrc != LOCKDOWN_E_SUCCESS)
        throw lockdown_failure(lrc);
    return std::make_shared<LockdownClient>(workers, serial, std::move(phone), client,
                                            std::move(images), std::move(make_tunnel));
}

awaitable<std::string> LockdownClient::value(std::string key, std::string fallback) {
    return workers_.offload([this, key = std::move(key), fallback = std::move(fallback)] {
        return read_text(nullptr, key.c_str(), fallback);
    });
}

awaitable<std::string> LockdownClient::ios_version() {
    return workers_.offload([this] {
        std::string version = read_text(nullptr, "ProductVersion", "");
        // An empty fallback stands for "not told" and becomes an error here, whereas
        // `mount_on_worker` and `image_status` carry on with the empty text.
        if (version.empty())
            throw DeviceError("The phone did not tell its iOS version.");
        return version;
    });
}

namespace {

// The upload reports from its worker thread; the caller hears on its loop,
// a few times a second at most, and always at the end.
UploadProgress on_loop(boost::asio::any_io_executor loop, UploadProgress progress) {
    // An empty callback stays empty. Wrapped, it would look callable and then throw
    // std::bad_function_call on the loop.
    if (!progress)
        return {};
    // Shared because posted calls may still be queued after the upload has finished and its
    // reporter is gone; each one keeps the callback alive.
    auto tell = std::make_shared<UploadProgress>(std::move(progress));
    return [loop, tell, last = std::chrono::steady_clock::time_point{}](
               std::uint64_t done, std::uint64_t total) mutable {
        const auto now = std::chrono::steady_clock::now();
        // Drops a report that comes within 250 ms of the last one passed on, unless it is the
        // final one. After a report at 0 ms, those at 100 and 200 ms are dropped and one at 300 ms
        // goes out; `done == total` goes out whatever the time.
        if (done < total && now - last < std::chrono::milliseconds(250))
            return;
        last = now;
        boost::asio::post(loop, [tell, done, total] { (*tell)(done, total); });
    };
}

}  // namespace

awaitable<ImageRoute> LockdownClient::mount_image(UploadProgress progress) {
    // The signing request goes out through the program's client, on this loop.
    const boost::asio::any_io_executor loop = co_await boost::asio::this_coro::executor;
    // The reporter is wrapped here because the caller's loop is known here, while the upload
    // itself calls it from a worker thread.
    co_return co_await mount_on_worker(loop, on_loop(loop, std::move(progress)));
}

// Not a coroutine: g++ 12 miscopies what a lambda captures inside one.
awaitable<ImageRoute> LockdownClient::mount_on_worker(boost::asio::any_io_executor loop,
                                                      UploadProgress report) {
    return workers_.offload([this, loop, report = std::move(report)] {
        const std::string version = read_text(nullptr, "ProductVersion", "");
        // `atoi` stops at the first dot, so "17.4.1" gives 17 and takes the personalized image,
        // while "16.7" gives 16 and takes the developer image. An empty version gives 0 and goes
        // the older way too. `image_status` must split at the same number, or it would report on
        // an image that a mount does not use.
        if (std::atoi(version.c_str()) >= 17)
            return mount_personalized_image(*this, images_, read_text(nullptr, "ProductType", ""),
                                            loop, report);
        mount_developer_image(*this, images_, version, report);
        return ImageRoute::mounter;
    });
}

awaitable<ImageStatus> LockdownClient::image_status() {
    return workers_.offload([this] {
        const std::string version = read_text(nullptr, "ProductVersion", "");
        if (std::atoi(version.c_str()) >= 17)
            return personalized_image_status(*this, images_, read_text(nullptr, "ProductType", ""));
        return developer_image_status(*this, images_, version);
    });
}

// Has three answers: on, off, and nullopt when the lookup fails or the value is not a boolean. A
// caller can thus tell "off" from "not known".
awaitable<std::optional<bool>> LockdownClient::developer_mode() {
    return workers_.offload([this]() -> std::optional<bool> {
        plist_t raw = nullptr;
        if (lockdownd_get_value(client_, AMFI_DOMAIN, "DeveloperModeStatus", &raw) !=
            LOCKDOWN_E_SUCCESS)
            return std::nullopt;  // phones before iOS 16 have no such switch
        Plist node(raw);
        uint8_t on = 1;
        if (!node || plist_get_node_type(node.get()) != PLIST_BOOLEAN)
            return std::nullopt;
        plist_get_bool_val(node.get(), &on);
        return on != 0;
    });
}

awaitable<void> LockdownClient::reveal_developer_mode() {
    return workers_.offload([this] {
        lockdownd_service_descriptor_t svc = start_service(AMFI_SERVICE);
        property_list_service_client_t amfi = nullptr;
        const auto rc = property_list_service_client_new(phone_->get(), svc, &amfi);
        // Freed before the result is checked, so the descriptor is released on both paths.
        lockdownd_service_descriptor_free(svc);
        if (rc != PROPERTY_LIST_SERVICE_E_SUCCESS)
            throw DeviceError(FailureKind::developer_mode,
                              "Could not reach the phone's Developer Mode service.");
        // Closes the service connection on each of the throws below as well as at the normal end.
        std::unique_ptr<std::remove_pointer_t<property_list_service_client_t>,
                        decltype(&property_list_service_client_free)>
            hold(amfi, &property_list_service_client_free);
        // Action 0 shows the switch; 1 would turn it on, which only works
        // without a passcode and reboots the phone at once.
        Plist ask(plist_new_dict());
        // The dictionary takes over the new number node, so it is not freed separately.
        plist_dict_set_item(ask.get(), "action", plist_new_uint(0));
        if (property_list_service_send_xml_plist(amfi, ask.get()) !=
            PROPERTY_LIST_SERVICE_E_SUCCESS)
            throw DeviceError(LOST_PHONE_TEXT);
        plist_t raw = nullptr;
        if (property_list_service_receive_plist(amfi, &raw) != PROPERTY_LIST_SERVICE_E_SUCCESS)
            throw DeviceError(LOST_PHONE_TEXT);
        Plist answer(raw);
        if (const std::string error = plist_text(answer.get(), "Error"); !error.empty())
            throw DeviceError(FailureKind::developer_mode,
                              "The phone did not show Developer Mode: " + error);
        plist_t success = plist_dict_get_item(answer.get(), "success");
        // Starts as "no": an answer whose `success` is missing or not a boolean counts as a
        // refusal. `check_developer_mode` leans the other way and starts as "on".
        uint8_t yes = 0;
        if (success && plist_get_node_type(success) == PLIST_BOOLEAN)
            plist_get_bool_val(success, &yes);
        if (!yes)
            throw DeviceError(FailureKind::developer_mode,
                              "The phone did not show Developer Mode.");
    });
}

awaitable<std::shared_ptr<LocationSimulation>> LockdownClient::simulate_location_service() {
    return workers_.offload([this]() -> std::shared_ptr<LocationSimulation> {
        // Started and reached once here, with no command, so that a phone
        // without the image or Developer Mode says so at the connect.
        lockdownd_service_descriptor_t svc = start_service(SIMULATE_LOCATION_SERVICE);
        service_client_t service = nullptr;
        const service_error_t rc = service_client_new(phone_->get(), svc, &service);
        lockdownd_service_descriptor_free(svc);
        if (rc != SERVICE_E_SUCCESS)
            throw location_service_failure(rc);
        service_client_free(service);
        // Gets the shared phone handle, not this client or its session, because it opens a session
        // of its own for each command. It therefore goes on working after `close`.
        return std::make_shared<SimulateLocation>(workers_, phone_);
    });
}

std::shared_ptr<PhoneTunnel> LockdownClient::create_tunnel() {
    // The callback holds a shared pointer, so this client lives as long as the tunnel may still
    // ask for a socket. `shared_from_this` needs the client to be owned by a shared_ptr already,
    // as `open` arranges.
    return make_tunnel_([self = shared_from_this()] { return self->open_core_device_proxy(); });
}

ProxySocket LockdownClient::open_core_device_proxy() {
    ProxySocket opened;
    // Read first, so that a computer without a pairing record fails before a service is started on
    // the phone.
    opened.identity = read_pair_identity(serial_);
    lockdownd_service_descriptor_t svc = nullptr;
    try {
        svc = start_service(CORE_DEVICE_PROXY_SERVICE);
    } catch (const DeviceError& e) {
        // Kinds such as developer_mode, password_required or already_active already tell the user
        // what to do, so they pass unchanged. Only the general kind gets the hint about the iOS
        // version.
        if (e.kind() != FailureKind::device)
            throw;
        throw DeviceError(std::string("The phone offers no tunnel service (") + e.what() +
                          "); it needs iOS 17.4 or later.");
    }
    // Copied out because the descriptor is freed on the next line.
    const uint16_t port = svc->port;
    lockdownd_service_descriptor_free(svc);
    tunnel_log.debug("CoreDeviceProxy service on port " + std::to_string(port));
    idevice_connection_t connection = nullptr;
    const idevice_error_t rc = idevice_connect(phone_->get(), port, &connection);
    if (rc != IDEVICE_E_SUCCESS)
        throw idevice_failure(rc);
    int fd = -1;
    idevice_connection_get_fd(connection, &fd);
    // The tunnel speaks its own TLS on the socket; the library's handle goes.
    opened.fd = fd >= 0 ? platform::copy_socket(fd) : -1;
    idevice_disconnect(connection);
    // Checked only after the disconnect, so the library's connection is released on failure too.
    if (opened.fd < 0)
        throw DeviceError(LOST_PHONE_TEXT);
    return opened;
}

awaitable<void> LockdownClient::close() {
    return workers_.offload([this] {
        // Swapping in null keeps the destructor from freeing the session again and makes a second
        // `close` do nothing.
        if (client_)
            lockdownd_client_free(std::exchange(client_, nullptr));
    });
}

// The fallback covers a key the phone does not have and a value that yields no text; other
// lockdown errors throw. A null `domain` reads the phone's general values.
std::string LockdownClient::read_text(const char* domain, const char* key, std::string fallback) {
    plist_t raw = nullptr;
    const lockdownd_error_t rc = lockdownd_get_value(client_, domain, key, &raw);
    // Wrapped before `rc` is looked at, so the node has an owner on each way out.
    Plist node(raw);
    if (rc == LOCKDOWN_E_MISSING_KEY || rc == LOCKDOWN_E_MISSING_VALUE)
        return fallback;
    if (rc != LOCKDOWN_E_SUCCESS)
        throw lockdown_failure(rc);
    std::string text = plist_text(node.get());
    // Some values are numbers (ChipID, BoardId): given as decimal text.
    if (node && plist_get_node_type(node.get()) == PLIST_UINT) {
        std::uint64_t number = 0;
        plist_get_uint_val(node.get(), &number);
        text = std::to_string(number);
    }
    return text.empty() ? fallback : text;
}

void LockdownClient::check_developer_mode() {
    plist_t raw = nullptr;
    if (lockdownd_get_value(client_, AMFI_DOMAIN, "DeveloperModeStatus", &raw) !=
        LOCKDOWN_E_SUCCESS)
        return;  // phones before iOS 16 have no such switch
    Plist node(raw);
    // Starts as "on", so only a boolean that says false throws. A value of another type is let
    // through.
    uint8_t on = 1;
    if (node && plist_get_node_type(node.get()) == PLIST_BOOLEAN)
        plist_get_bool_val(node.get(), &on);
    if (!on)
        throw DeviceError(FailureKind::developer_mode, "Developer Mode is off on the phone.");
}

lockdownd_service_descriptor_t LockdownClient::start_service(const char* name) {
    lockdownd_service_descriptor_t svc = nullptr;
    const lockdownd_error_t rc = lockdownd_start_service(client_, name, &svc);
    if (rc != LOCKDOWN_E_SUCCESS) {
        // Asked before the code is translated, because a refusal may be due to Developer Mode
        // being off. If it is, this throws the more useful error, and the line below is not
        // reached.
        check_developer_mode();
        throw lockdown_failure(rc);
    }
    return svc;
}

}  // namespace wandrel::device
