#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "backend/device/core_device/signing_post.hpp"
#include "backend/device/library.hpp"

namespace wandrel::device {

// The device library on libimobiledevice. Its calls block, so each runs on
// a worker thread of its own pool and completes back on the caller's loop.
// `disk_images` holds one folder per iOS major.minor version with
// DeveloperDiskImage.dmg and DeveloperDiskImage.dmg.signature in it (before
// iOS 17), and the folder "Personalized" with BuildManifest.plist, Image.dmg
// and Image.dmg.trustcache (iOS 17 and later). `signing_url` is the server
// that personalizes the latter, asked through `post`. `host_id_file` keeps
// the UUID this computer presents to phones across runs (none: a new one
// each run).
std::shared_ptr<DeviceLibrary> make_imobiledevice_library(std::filesystem::path disk_images,
                                                          std::string signing_url,
                                                          std::filesystem::path host_id_file = {},
                                                          SigningPost post = {});

}  // namespace wandrel::device
