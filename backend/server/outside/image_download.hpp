#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "backend/server/outside/http_client.hpp"

namespace wandrel::server {

// A mirror of Xcode's developer disk images, laid out as
//   <base>/DeveloperDiskImages/<major.minor>/DeveloperDiskImage.dmg{,.signature}
//   <base>/PersonalizedImages/Xcode_iOS_DDI_Personalized/
//       {BuildManifest.plist, Image.dmg, Image.dmg.trustcache}
//   <base>/PersonalizedImages/Xcode_iOS_DDI_Cryptex/
//       {BuildManifest.plist, Image.dmg, Image.dmg.trustcache,
//        Image.dmg.cryptex_info, Image.dmg.root_hash}
// The default is the GitHub repository that other device libraries fetch
// from, pinned to one commit so that what is fetched does not change under
// the user; WANDREL_DDI_URL moves it. Its images are ordinary Git files (no
// Git LFS), so the raw address gives the bytes themselves.
inline constexpr const char* DEFAULT_DDI_URL =
    "https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/"
    "1daa8aa4adf12ab6974c2fac378685ce55dd3907";

// What fetch() takes for the images of every iOS version a phone may run.
inline constexpr const char* EVERY_IOS_VERSION = "all";

struct DownloadProgress {
    std::string file;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    // The iOS version the file serves: a folder's major.minor such as
    // "16.4", or "17+" for the images of iOS 17 and later.
    std::string version;
};

// A download that failed; what() is a plain sentence for the user (no
// absolute paths, no library text).
struct DownloadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A download that ended because it was cancelled.
struct DownloadCancelled : DownloadError {
    DownloadCancelled() : DownloadError("The download was cancelled.") {}
};

// What one kind of file may take: its size and the time for all of it.
struct FileLimit {
    std::uint64_t max_bytes;
    std::chrono::steady_clock::duration deadline;
};

// Bounds that keep a broken or hostile mirror from filling the disk or
// holding the download for ever: each well above what the real files need.
struct ImageLimits {
    // The real signatures are 128 bytes.
    FileLimit signature{4 * 1024, std::chrono::minutes(2)};
    // The real manifests are about 0.8 MB; each new device adds a few kB.
    FileLimit manifest{8 * 1024 * 1024, std::chrono::minutes(5)};
    // Trust caches, cryptex_info and root hashes: the real ones are 1.5 kB,
    // 430 bytes and a hash.
    FileLimit small{1024 * 1024, std::chrono::minutes(2)};
    // The real images are tens of MB; an hour lets 1 GB through at 2.4 Mbit/s.
    FileLimit image{1024ull * 1024 * 1024, std::chrono::minutes(60)};
    // Room on the disk a download leaves to everything else.
    std::uint64_t keep_free = 256ull * 1024 * 1024;
};

struct ImageDownloadOptions {
    ImageLimits limits;
    // Where manifests are read and checked, away from the loop; none: a
    // thread of the download's own.
    std::optional<boost::asio::any_io_executor> checks;
};

// Fetches the developer disk image a phone needs from the mirror into the
// folder the device library reads (see make_imobiledevice_library). Each
// file goes to a ".part" name beside its place and is renamed only once the
// whole set has arrived and passed its checks, so an interrupted or failed
// download leaves no file the mounter would take, and the next one starts
// over.
class ImageDownload {
  public:
    // Removes the ".part" files a run that was stopped left below
    // disk_images.
    ImageDownload(HttpClient& client, std::string mirror_url, std::filesystem::path disk_images,
                  ImageDownloadOptions options = {});
    ~ImageDownload();

    // Fetches the files a phone on `ios_version` needs into disk_images:
    // before iOS 17 its major.minor folder, else the nearest lower one the
    // mirror has (down to .0); from 17 on the personalized image and, when
    // the mirror has it, the cryptex one that the newest phones install,
    // each of whose files must have the SHA-384 digest one build identity
    // of its BuildManifest.plist lists. EVERY_IOS_VERSION fetches, one after
    // another, the images from iOS 17 on and the folder of each major.minor
    // release before it, each put in place as it arrives, so that a failure
    // or cancel keeps those before it. `progress` is called on the loop as
    // each file starts, at least once a second while bytes flow, and once at
    // the end of each file. Returns what is now present, e.g. "the developer disk image for
    // iOS 16.4". Throws DownloadError, DownloadCancelled after cancel().
    boost::asio::awaitable<std::string> fetch(
        std::string ios_version, std::function<void(const DownloadProgress&)> progress);

    // Stops the fetch under way, if any, and returns once it has ended.
    boost::asio::awaitable<void> cancel();

  private:
    boost::asio::awaitable<std::string> fetch_images(
        std::string ios_version, std::function<void(const DownloadProgress&)> progress);

    HttpClient& client_;
    std::string mirror_url_;
    std::filesystem::path disk_images_;
    ImageLimits limits_;
    // Where manifests are checked, and what wakes cancel() once a fetch ends.
    struct Machinery;
    std::unique_ptr<Machinery> machinery_;
    bool running_ = false;
    bool cancelled_ = false;
    boost::asio::cancellation_signal stop_;
};

}  // namespace wandrel::server
