#pragma once

#include <filesystem>
#include <memory>

#include "backend/device/library.hpp"

namespace wandrel::device {

// The device library on libimobiledevice. Its calls block, so each runs on
// a worker thread of its own pool and completes back on the caller's loop.
// `disk_images` holds one folder per iOS major.minor version with
// DeveloperDiskImage.dmg and DeveloperDiskImage.dmg.signature in it.
std::shared_ptr<DeviceLibrary> make_imobiledevice_library(std::filesystem::path disk_images);

}  // namespace wandrel::device
