/*
 * Finds the developer disk images on disk, loads the cryptex one and decides which way an image
 * reaches the phone. The Personalized folder is judged by whether its manifest lists the phone's
 * chip and board, the Cryptex folder by whether its files are all there. The presence check and
 * the loader both walk CRYPTEX_FILES and resolve paths through component_path, so they agree on
 * which files count. choose_image_route puts the two findings together, preferring the image
 * mounter when it can serve the phone.
 */
#include "backend/device/core_device/disk_images.hpp"
#include "backend/platform/file_io.hpp"

#include <cstdio>

#include "backend/device/core_device/personalization.hpp"
#include "backend/device/failure.hpp"

namespace wandrel::device {

namespace fs = std::filesystem;

namespace {

// The cryptex identity's files, by manifest key, and the names the mirror
// gives them.
struct CryptexFile {
    // The key looked up in the identity's "Manifest" dictionary.
    const char* component;
    // Used when the manifest gives no path, or one that leads to no file.
    const char* fallback;
    // The CryptexImage member that load_cryptex_image fills with the file's contents.
    std::string CryptexImage::*bytes;
};
// A row added here makes its file both required and loaded. The install's fifth file, the ticket,
// is absent because the signing server supplies it.
constexpr CryptexFile CRYPTEX_FILES[] = {
    {"Cryptex1,GenericDmg", "Image.dmg", &CryptexImage::image},
    {"Cryptex1,GenericTrustCache", "Image.dmg.trustcache", &CryptexImage::trust_cache},
    {"Cryptex1,CryptexInfoPlist", "Image.dmg.cryptex_info", &CryptexImage::info},
    {"Cryptex1,GenericVolume", "Image.dmg.root_hash", &CryptexImage::root_hash},
};

// Gives a null Plist when the file is absent or does not parse, so callers must cope with null. A
// file that exists but cannot be opened throws from read_image_file instead.
Plist read_manifest(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return nullptr;
    const std::string bytes = read_image_file(file);
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    return Plist(raw);
}

bool lists(plist_t manifest, std::uint64_t chip, std::uint64_t board) {
    plist_t identities = manifest ? plist_dict_get_item(manifest, "BuildIdentities") : nullptr;
    if (!identities || plist_get_node_type(identities) != PLIST_ARRAY)
        return false;
    for (std::uint32_t i = 0; i < plist_array_get_size(identities); ++i) {
        plist_t identity = plist_array_get_item(identities, i);
        // Board and chip must match within one identity; a board from one entry and a chip from
        // another do not make the phone listed.
        if (plist_number(plist_dict_get_item(identity, "ApBoardID")) == board &&
            plist_number(plist_dict_get_item(identity, "ApChipID")) == chip)
            return true;
    }
    return false;
}

}  // namespace

std::optional<fs::path> personalized_folder(const fs::path& images) {
    fs::path folder = images / "Personalized";
    std::error_code ec;
    // A manifest directly in the folder wins; the Restore subfolder is used only when the first is
    // absent and the second is there.
    if (!fs::is_regular_file(folder / "BuildManifest.plist", ec) &&
        fs::is_regular_file(folder / "Restore" / "BuildManifest.plist", ec))
        folder /= "Restore";
    if (!fs::is_regular_file(folder / "BuildManifest.plist", ec))
        return std::nullopt;
    return folder;
}

fs::path component_path(plist_t identity, const char* component, const fs::path& folder,
                        const char* fallback) {
    plist_t manifest = plist_dict_get_item(identity, "Manifest");
    plist_t entry = manifest ? plist_dict_get_item(manifest, component) : nullptr;
    plist_t info = entry ? plist_dict_get_item(entry, "Info") : nullptr;
    const std::string path = plist_text(info, "Path");
    std::error_code ec;
    // Tries the manifest's path, then its bare file name for a flat copy. For "Firmware/a.dmg"
    // that means folder/Firmware/a.dmg, then folder/a.dmg, then the fallback name.
    for (const fs::path& candidate : {folder / path, folder / fs::path(path).filename()})
        if (!path.empty() && fs::is_regular_file(candidate, ec))
            return candidate;
    // Returned without a check that it exists, so the caller has to test for the file or handle a
    // failed read.
    return folder / fallback;
}

std::string read_image_file(const fs::path& path) {
    std::FILE* f = platform::open_stream_for_reading(path);
    if (!f)
        throw DeviceError("Could not read " + path.string());
    std::string bytes;
    char buf[65536];
    std::size_t n;
    // Appends by count, not as a C string, so zero bytes in an image are kept.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

bool cryptex_image_present(const fs::path& images) {
    const fs::path folder = images / "Cryptex";
    const Plist manifest = read_manifest(folder / "BuildManifest.plist");
    plist_t identity = cryptex_build_identity(manifest.get());
    if (!identity)
        return false;
    std::error_code ec;
    for (const CryptexFile& file : CRYPTEX_FILES)
        if (!fs::is_regular_file(component_path(identity, file.component, folder, file.fallback),
                                 ec))
            return false;
    return true;
}

CryptexImage load_cryptex_image(const fs::path& images) {
    const fs::path folder = images / "Cryptex";
    // Checking first turns an incomplete folder into one failure with its own kind, before any
    // large file is read.
    if (!cryptex_image_present(images))
        throw DeviceError(FailureKind::disk_image_missing,
                          "The cryptex developer disk image in " + folder.string() +
                              " is incomplete: its BuildManifest.plist and the four files it "
                              "names are needed (see README)");
    CryptexImage loaded;
    // The manifest is stored along with the identity because the identity is looked up in it.
    loaded.manifest = read_manifest(folder / "BuildManifest.plist");
    loaded.identity = cryptex_build_identity(loaded.manifest.get());
    // The expression reads as loaded.*(file.bytes): each row picks the member that receives its
    // file.
    for (const CryptexFile& file : CRYPTEX_FILES)
        loaded.*file.bytes =
            read_image_file(component_path(loaded.identity, file.component, folder, file.fallback));
    return loaded;
}

RouteChoice choose_image_route(const fs::path& images, std::uint64_t chip, std::uint64_t board,
                               const std::string& model) {
    const std::string phone = model.empty() ? "your iPhone" : "your iPhone (" + model + ")";
    const std::optional<fs::path> personalized = personalized_folder(images);
    const bool cryptex = cryptex_image_present(images);
    // Being listed here wins even when a cryptex image is present too. The temporary Plist lasts
    // until the whole condition is evaluated, so the pointer passed to lists() stays valid.
    if (personalized &&
        lists(read_manifest(*personalized / "BuildManifest.plist").get(), chip, board))
        return {ImageRoute::mounter, "the personalized developer disk image lists " + phone +
                                         ": Wandrel mounts it through the image mounter."};
    if (cryptex)
        return {ImageRoute::cryptex,
                (personalized ? "The personalized developer disk image here predates " + phone
                              : "Only the cryptex developer disk image is here") +
                    ": Wandrel will install the developer disk image as a cryptex through the "
                    "phone's cryptexd instead."};
    // With neither image present the mounter is still chosen, not an exception thrown.
    if (!personalized)
        // The mount says what to get, in the words it always has.
        return {ImageRoute::mounter, "no developer disk image for iOS 17 and later is here."};
    // Reached only when a personalized image exists but does not list the phone, and the cryptex
    // files are not complete.
    throw DeviceError(FailureKind::disk_image_missing,
                      "The developer disk image here predates " + phone +
                          " and the image's cryptex variant is not here: get a newer image. "
                          "Use Get the disk image in the set-up check, or copy the cryptex "
                          "image's five files into " +
                          (images / "Cryptex").string() + " (see README)");
}

std::string_view route_name(ImageRoute route) {
    // Any route other than cryptex reads as the image mounter, so a new ImageRoute value needs its
    // own case here.
    return route == ImageRoute::cryptex ? "the cryptex install" : "the image mounter";
}

}  // namespace wandrel::device
