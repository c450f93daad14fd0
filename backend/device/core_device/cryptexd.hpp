#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/device/core_device/disk_images.hpp"
#include "backend/device/core_device/personalization.hpp"
#include "backend/device/core_device/remote_discovery.hpp"
#include "backend/device/wire/xpc.hpp"

namespace wandrel::device {

// The phone's cryptexd (iOS 17.4 and later), listed by its service
// discovery: it installs the developer disk image as a cryptex, which serves
// phones newer than any personalized image lists.
inline constexpr const char* CRYPTEXD_SERVICE = "com.apple.security.cryptexd.remote";
// The name cryptexd lists the installed developer disk image under.
inline constexpr const char* DDI_CRYPTEX = "com.apple.MobileAsset.DDI";

// The features cryptexd lists in the service discovery for the routines the
// install uses: CryptexInstall for install, ReadIdentifiers for
// read-personalization-id.
inline constexpr const char* CRYPTEXD_FEATURES[] = {"CryptexInstall", "ReadIdentifiers"};

// cryptexd's port among `services`. Throws DeviceError when none is listed,
// or when cryptexd lists features but not all of CRYPTEXD_FEATURES, saying
// which the phone lacks and that the image mounter (with a personalized
// image that lists the phone) serves it instead. A cryptexd that lists no
// features at all is tried: the phone has the last word.
std::uint16_t cryptexd_port(const ServicePorts& services);

// The nonce inside cryptexd's nonce structure: two leading bytes, the nonce,
// and its length as a little-endian u32 at the end. Throws DeviceError.
std::string unwrap_nonce(std::string_view blob);

// The phone's chip as cryptexd's read-personalization-id describes it.
// Throws DeviceError when a value is missing.
ChipInstance chip_instance(const xpc::Value& argv);

// cryptexd serves one routine per connection, each on a RemoteXPC
// connection of its own; failures are DeviceError with cryptexd's reason.
class Cryptexd {
  public:
    Cryptexd(ServiceConnector connect, std::uint16_t port)
        : connect_(std::move(connect)), port_(port) {}

    // The identifiers of the installed cryptexes (copy-installed).
    boost::asio::awaitable<std::vector<std::string>> installed();
    // read-personalization-id.
    boost::asio::awaitable<ChipInstance> chip();
    // The nonce of a nonce domain, by handle (get-nonce), unwrapped.
    boost::asio::awaitable<std::string> nonce(std::uint64_t domain_handle);
    // Installs the image with its ticket (install); `progress` follows the
    // bytes pushed of the five files.
    boost::asio::awaitable<void> install(const CryptexImage& image, std::string ticket,
                                         UploadProgress progress);

  private:
    boost::asio::awaitable<xpc::Value> routine(std::string name, xpc::Dict argv,
                                               std::vector<std::string> files = {},
                                               UploadProgress progress = {});

    ServiceConnector connect_;
    std::uint16_t port_;
};

// Where the ticket comes from: the signing server at `url`, asked through `post`.
struct SigningServer {
    std::string url;
    SigningPost post;
};

// The whole cryptex install of the developer disk image: the phone's chip,
// checked against the image's identity, the nonce of the image's nonce
// domain, a Cryptex1 ticket for both, the install. Nothing when cryptexd
// lists the image installed already.
boost::asio::awaitable<void> install_ddi_cryptex(Cryptexd& cryptexd, const CryptexImage& image,
                                                 SigningServer signing, UploadProgress progress);

}  // namespace wandrel::device
