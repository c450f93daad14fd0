#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/server/http_client.hpp"

namespace wandrel::server {

// A mirror of Xcode's developer disk images, laid out as
//   <base>/DeveloperDiskImages/<major.minor>/DeveloperDiskImage.dmg{,.signature}
//   <base>/PersonalizedImages/Xcode_iOS_DDI_Personalized/
//       {BuildManifest.plist, Image.dmg, Image.dmg.trustcache}
// The default is the GitHub repository that other device libraries fetch from.
// Its images are ordinary Git files (no Git LFS), so the raw address gives
// the bytes themselves.
inline constexpr const char* DEFAULT_DDI_URL =
    "https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main";

struct DownloadProgress {
    std::string file;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
};

// A download that failed; what() is a plain sentence for the user (no
// absolute paths, no library text).
struct DownloadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Fetches the developer disk image a phone needs from the mirror into the
// folder the device library reads (see make_imobiledevice_library). Each
// file goes to a ".part" name beside its place and is renamed only once the
// whole set has arrived and passed its checks, so an interrupted or failed
// download leaves no file the mounter would take, and the next one starts
// over.
class ImageDownload {
  public:
    ImageDownload(HttpClient& client, std::string mirror_url, std::filesystem::path disk_images);

    // Fetches the files a phone on `ios_version` needs into disk_images:
    // before iOS 17 its major.minor folder, else the nearest lower one the
    // mirror has (down to .0); from 17 on the personalized image, whose
    // Image.dmg and trust cache must have the SHA-384 digests one build
    // identity of its BuildManifest.plist lists. `progress` is called on the
    // loop at least once a second while bytes flow, and once at the end of
    // each file. Returns what is now present, e.g. "the developer disk image
    // for iOS 16.4". Throws DownloadError.
    boost::asio::awaitable<std::string> fetch(
        std::string ios_version, std::function<void(const DownloadProgress&)> progress);

  private:
    HttpClient& client_;
    std::string mirror_url_;
    std::filesystem::path disk_images_;
    bool running_ = false;
};

}  // namespace wandrel::server
