/*
 * Sends the phone a simulated position, or the command that ends it, as a short binary message.
 * `set` and `clear` build the bytes at the call and pass them to `send_once` on a worker thread.
 * That opens a new session and service connection for each command, so only the phone handle is
 * shared between commands.
 */
#include "backend/device/imobiledevice/simulate_location.hpp"

#include <cstdint>
#include <type_traits>

#include <libimobiledevice/lockdown.h>

#include "backend/common/number_text.hpp"
#include "backend/device/wire/byte_stream.hpp"
#include "backend/device/wire/wire_bytes.hpp"

namespace wandrel::device {

using boost::asio::awaitable;

DeviceError location_service_failure(service_error_t code) {
    return DeviceError("Could not open the location service (error " + std::to_string(code) + ").");
}

// The message is command 0, then each coordinate as a length and its text, with 32-bit big-endian
// numbers. For the texts "48.5" and "-3.25" that is 4 + 4 + 4 + 4 + 5 = 21 bytes.
awaitable<void> SimulateLocation::set(double lat, double lon) {
    std::string bytes;
    const std::string lat_text = shortest_text(lat), lon_text = shortest_text(lon);
    wire::put_be<std::uint32_t>(bytes, 0);
    wire::put_be<std::uint32_t>(bytes, static_cast<std::uint32_t>(lat_text.size()));
    bytes += lat_text;
    wire::put_be<std::uint32_t>(bytes, static_cast<std::uint32_t>(lon_text.size()));
    bytes += lon_text;
    return workers_.offload([this, bytes = std::move(bytes)] { send_once(bytes); });
}

awaitable<void> SimulateLocation::clear() {
    std::string bytes;
    // Command 1 stands alone, so the message is just these 4 bytes.
    wire::put_be<std::uint32_t>(bytes, 1);
    return workers_.offload([this, bytes = std::move(bytes)] { send_once(bytes); });
}

void SimulateLocation::send_once(const std::string& bytes) {
    lockdownd_client_t lockdown = nullptr;
    lockdownd_error_t lrc =
        lockdownd_client_new_with_handshake(phone_->get(), &lockdown, LOCKDOWN_LABEL);
    // Not reaching the phone mid-route is losing it, as a failed write is.
    if (lrc == LOCKDOWN_E_MUX_ERROR)
        throw DeviceError(LOST_PHONE_TEXT);
    if (lrc != LOCKDOWN_E_SUCCESS)
        throw lockdown_failure(lrc);
    lockdownd_service_descriptor_t svc = nullptr;
    lrc = lockdownd_start_service(lockdown, SIMULATE_LOCATION_SERVICE, &svc);
    // The service connection does not need the session that started it.
    lockdownd_client_free(lockdown);
    // Checked after the session is freed, so a refused start does not leak it.
    if (lrc != LOCKDOWN_E_SUCCESS)
        throw lockdown_failure(lrc);
    service_client_t service = nullptr;
    const service_error_t rc = service_client_new(phone_->get(), svc, &service);
    lockdownd_service_descriptor_free(svc);
    if (rc != SERVICE_E_SUCCESS)
        throw location_service_failure(rc);
    std::unique_ptr<std::remove_pointer_t<service_client_t>, decltype(&service_client_free)> hold(
        service, &service_client_free);
    std::size_t done = 0;
    while (done < bytes.size()) {
        uint32_t sent = 0;
        const service_error_t src = service_send(service, bytes.data() + done,
                                                 static_cast<uint32_t>(bytes.size() - done), &sent);
        // A send may take only part: with 8 of 21 bytes sent, the next round starts at offset 8
        // with 13 left. Success with 0 bytes counts as a lost phone, since the loop would
        // otherwise never end.
        if (src != SERVICE_E_SUCCESS || sent == 0)
            throw DeviceError(LOST_PHONE_TEXT);
        done += sent;
    }
}

}  // namespace wandrel::device
