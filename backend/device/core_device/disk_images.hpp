#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/device/core_device/signing_post.hpp"
#include "backend/device/library.hpp"
#include "backend/device/wire/plist_tools.hpp"

namespace wandrel::device {

// Where the developer disk images come from: `folder` holds one folder per
// iOS major.minor version with DeveloperDiskImage.dmg and its .signature
// (before iOS 17), and "Personalized" with BuildManifest.plist, Image.dmg
// and Image.dmg.trustcache (iOS 17 and later), which the signing server at
// `signing_url` personalizes for each phone, asked through `post`.
struct DiskImageSettings {
    std::filesystem::path folder;
    std::string signing_url;
    SigningPost post;
};

// The developer disk images for iOS 17 and later, as they lie in the images
// folder: "Personalized" (BuildManifest.plist, Image.dmg,
// Image.dmg.trustcache), which the image mounter takes, and "Cryptex" (the
// same image with Image.dmg.cryptex_info and Image.dmg.root_hash), which
// the phone's cryptexd installs.

// The folder holding the personalized image's BuildManifest.plist: right in
// Personalized, or in its Restore folder when the whole iOS_DDI folder was
// copied. None when absent.
std::optional<std::filesystem::path> personalized_folder(const std::filesystem::path& images);

// The file a build identity names for `component` (its manifest's
// Info.Path, under `folder` or by its name alone), else `folder/fallback`.
std::filesystem::path component_path(plist_t identity, const char* component,
                                     const std::filesystem::path& folder, const char* fallback);

// A whole file; throws DeviceError when it can't be read.
std::string read_image_file(const std::filesystem::path& path);

// The cryptex image: its manifest's cryptex identity and the four files that
// identity names.
struct CryptexImage {
    Plist manifest;
    plist_t identity = nullptr;  // inside manifest
    std::string image;
    std::string trust_cache;
    std::string info;
    std::string root_hash;
};
// Whether <images>/Cryptex holds a manifest with a cryptex identity and the
// four files it names.
bool cryptex_image_present(const std::filesystem::path& images);
// Reads it; throws a failure of kind disk_image_missing when it is incomplete.
CryptexImage load_cryptex_image(const std::filesystem::path& images);

// How the developer image reaches a phone on iOS 17 or later, and why, in
// words for the user and the debug log.
struct RouteChoice {
    ImageRoute route = ImageRoute::mounter;
    std::string note;
};
// The one place that decides the route. The image mounter when the
// personalized image lists the phone's chip and board (and when no image is
// here at all: its message says what to get); the cryptex install when it
// does not list them and the cryptex image is here. A phone neither serves
// gets a failure of kind disk_image_missing naming its model and what to get.
RouteChoice choose_image_route(const std::filesystem::path& images, std::uint64_t chip,
                               std::uint64_t board, const std::string& model);

// "the image mounter" or "the cryptex install".
std::string_view route_name(ImageRoute route);

}  // namespace wandrel::device
