#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "backend/device/core_device/disk_images.hpp"
#include "backend/device/imobiledevice/service_starter.hpp"
#include "backend/device/library.hpp"

namespace wandrel::device {

// Mounting the developer disk image through the phone's image mounter,
// started through `lockdown`. Both block (run them on a worker thread),
// complete once the image is mounted and throw AlreadyMountedError when one
// was, DeviceError otherwise.

// Xcode's image for phones before iOS 17, chosen by `ios_version`.
// `progress` is called on the worker thread as the upload goes.
void mount_developer_image(ServiceStarter& lockdown, const DiskImageSettings& images,
                           const std::string& ios_version, const UploadProgress& progress);
// The personalized image for iOS 17 and later, signed for this one phone
// (whose `model` is its ProductType); the signing request runs on `loop`
// (never call this on that loop). For a phone the image does not list,
// mounts nothing and answers ImageRoute::cryptex when the cryptex image is
// here (see choose_image_route).
ImageRoute mount_personalized_image(ServiceStarter& lockdown, const DiskImageSettings& images,
                                    const std::string& model,
                                    const boost::asio::any_io_executor& loop,
                                    const UploadProgress& progress);

// Whether an image is mounted, which one a mount would use, and (17 and
// later) whether the phone kept a signature for it. Blocking.
ImageStatus developer_image_status(ServiceStarter& lockdown, const DiskImageSettings& images,
                                   const std::string& ios_version);
ImageStatus personalized_image_status(ServiceStarter& lockdown, const DiskImageSettings& images,
                                      const std::string& model);

// The folder under `images` with the developer image for `ios_version`: its
// own major.minor, else the nearest lower version that has both files
// (Xcode ships none for some versions: 16.5 to 16.7 use 16.4's).
std::optional<std::filesystem::path> developer_image_folder(const std::filesystem::path& images,
                                                            std::string_view ios_version);

}  // namespace wandrel::device
