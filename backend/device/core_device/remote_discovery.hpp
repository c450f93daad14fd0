#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/device/wire/byte_stream.hpp"
#include "backend/device/wire/http2_frames.hpp"
#include "backend/device/wire/xpc.hpp"

namespace wandrel::device {

// Opens a connection to one of the phone's service ports inside its tunnel.
using ServiceConnector =
    std::function<boost::asio::awaitable<std::shared_ptr<ByteStream>>(std::uint16_t port)>;

// The services the phone's service discovery lists, by name, and the
// features each lists in its properties (as cryptexd's "CryptexInstall").
struct ServicePorts {
    std::map<std::string, std::uint16_t> ports;
    std::map<std::string, std::vector<std::string>> features;
    std::optional<std::uint16_t> port_of(const std::string& name) const {
        const auto it = ports.find(name);
        return it == ports.end() ? std::nullopt : std::optional(it->second);
    }
    // Empty when the service lists none.
    std::vector<std::string> features_of(const std::string& name) const {
        const auto it = features.find(name);
        return it == features.end() ? std::vector<std::string>{} : it->second;
    }
};

// How long a phone's RemoteXPC service gets to send its SETTINGS.
inline constexpr std::chrono::milliseconds SETTINGS_WAIT{3000};

// Opens RemoteXPC on `stream` as the phone wants it: the preface, then the
// phone's SETTINGS (waited for until `settings_by`; WINDOW_UPDATEs before
// them and the SETTINGS themselves go to `window`), our acknowledgement,
// and only then the streams' opening, with `first_message` (frames ready to
// go) in the same write. Frames that came after the SETTINGS stay in
// `frames`. Throws DeviceError naming `service` ("The phone's <service> ...").
boost::asio::awaitable<void> open_remote_xpc(ByteStream& stream, http2::FrameReader& frames,
                                             http2::SendWindow& window, std::string service,
                                             ByteStream::Deadline settings_by,
                                             std::string first_message = {});

// The message a client introduces itself with on stream 1.
std::string client_handshake(const xpc::Uuid& host);

// The connection to the phone's service discovery: RemoteXPC over HTTP/2
// without TLS. It stays open while the phone is in use, answering the
// phone's pings.
class DiscoveryConnection : public std::enable_shared_from_this<DiscoveryConnection> {
  public:
    // `host` is the UUID this computer presents in its own handshake.
    DiscoveryConnection(std::shared_ptr<ByteStream> stream, xpc::Uuid host,
                        std::chrono::milliseconds settings_wait = SETTINGS_WAIT)
        : stream_(std::move(stream)), host_(host), settings_wait_(settings_wait) {}

    // Opens RemoteXPC, presents this computer, and reads the phone's
    // handshake message listing its services; from then on answers pings and
    // acknowledges settings in the background. Throws DeviceError.
    boost::asio::awaitable<ServicePorts> open(ByteStream::Deadline deadline);
    void close() { stream_->close(); }

  private:
    // Handles the frames that have arrived: pings are answered, the
    // handshake is read.
    boost::asio::awaitable<void> handle_frames();
    static boost::asio::awaitable<void> answer_pings(std::shared_ptr<DiscoveryConnection> self);

    std::shared_ptr<ByteStream> stream_;
    xpc::Uuid host_;
    std::chrono::milliseconds settings_wait_;
    http2::FrameReader frames_;
    std::string root_stream_;  // XPC bytes arriving on stream 1
    std::optional<ServicePorts> services_;
};

}  // namespace wandrel::device
