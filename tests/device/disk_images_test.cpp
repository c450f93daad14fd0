// Which route the developer image takes to a phone on iOS 17 and later,
// decided from the images here and the phone's chip and board.
#include "backend/device/core_device/disk_images.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "backend/device/core_device/personalization.hpp"
#include "backend/device/failure.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wandrel::device;

void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

void write_manifest(const fs::path& file, plist_t identity) {
    Plist root(plist_new_dict());
    plist_t identities = plist_new_array();
    plist_array_append_item(identities, identity);
    plist_dict_set_item(root.get(), "BuildIdentities", identities);
    write(file, plist_xml(root.get()));
}

// A personalized image listing one phone (chip 0x8110, board 0x0C).
void personalized(const fs::path& images) {
    plist_t identity = plist_new_dict();
    plist_dict_set_item(identity, "ApChipID", plist_new_string("0x8110"));
    plist_dict_set_item(identity, "ApBoardID", plist_new_string("0x0C"));
    write_manifest(images / "Personalized" / "BuildManifest.plist", identity);
    write(images / "Personalized" / "Image.dmg", "image");
    write(images / "Personalized" / "Image.dmg.trustcache", "cache");
}

// The cryptex image, its files where the manifest puts them; its identity
// worded as `variant`, and with the Cryptex1 values unless `with_identity`
// is false.
void cryptex(const fs::path& images, bool with_identity = true,
             const char* variant = "iOS Customer Developer Disk Image Cryptex") {
    plist_t identity = plist_new_dict();
    plist_t info = plist_new_dict();
    plist_dict_set_item(info, "Variant", plist_new_string(variant));
    plist_dict_set_item(identity, "Info", info);
    if (with_identity)
        for (const char* key : CRYPTEX_VALUES)
            plist_dict_set_item(identity, key, plist_new_uint(1));
    plist_t manifest = plist_new_dict();
    for (const char* key : {"Cryptex1,GenericDmg", "Cryptex1,GenericTrustCache",
                            "Cryptex1,CryptexInfoPlist", "Cryptex1,GenericVolume"}) {
        plist_t entry = plist_new_dict();
        plist_t entry_info = plist_new_dict();
        plist_dict_set_item(entry_info, "Path",
                            plist_new_string((std::string("Firmware/") + (key + 9)).c_str()));
        plist_dict_set_item(entry, "Info", entry_info);
        plist_dict_set_item(manifest, key, entry);
        write(images / "Cryptex" / "Firmware" / (key + 9), key);
    }
    plist_dict_set_item(identity, "Manifest", manifest);
    write_manifest(images / "Cryptex" / "BuildManifest.plist", identity);
}

class DiskImages : public ::testing::Test {
  protected:
    void SetUp() override {
        images_ = fs::temp_directory_path() / ("wandrel-images-" + std::to_string(::getpid()));
        fs::remove_all(images_);
    }
    void TearDown() override { fs::remove_all(images_); }
    fs::path images_;
};

TEST_F(DiskImages, ThePersonalizedImageServesThePhonesItListsAndTheCryptexTheRest) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> lay_out;
        std::uint64_t board;
        std::optional<ImageRoute> route;  // none: refused
        const char* said;
    };
    const Case cases[] = {
        {"listed, both here",
         [](const fs::path& i) {
             personalized(i);
             cryptex(i);
         },
         0x0C, ImageRoute::mounter, "lists your iPhone (iPhone18,6)"},
        {"not listed, cryptex here",
         [](const fs::path& i) {
             personalized(i);
             cryptex(i);
         },
         0x1A, ImageRoute::cryptex, "predates your iPhone (iPhone18,6)"},
        {"only the cryptex here", [](const fs::path& i) { cryptex(i); }, 0x0C, ImageRoute::cryptex,
         "as a cryptex"},
        {"not listed, the cryptex of Xcode 16.3 to 26 (worded the older way)",
         [](const fs::path& i) {
             personalized(i);
             cryptex(i, true, "Cryptex Developer Disk Image");
         },
         0x1A, ImageRoute::cryptex, "predates your iPhone (iPhone18,6)"},
        {"nothing here: the mount says what to get", [](const fs::path&) {}, 0x1A,
         ImageRoute::mounter, "no developer disk image"},
        {"not listed, no cryptex", [](const fs::path& i) { personalized(i); }, 0x1A, std::nullopt,
         "predates your iPhone (iPhone18,6)"},
        {"not listed, the cryptex lacks a file",
         [](const fs::path& i) {
             personalized(i);
             cryptex(i);
             fs::remove(i / "Cryptex" / "Firmware" / "GenericVolume");
         },
         0x1A, std::nullopt, "get a newer image"},
        {"not listed, a manifest without a cryptex identity",
         [](const fs::path& i) {
             personalized(i);
             cryptex(i, false);
         },
         0x1A, std::nullopt, "get a newer image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(images_);
        fs::create_directories(images_);
        c.lay_out(images_);
        std::optional<RouteChoice> choice;
        std::string refused;
        try {
            choice = choose_image_route(images_, 0x8110, c.board, "iPhone18,6");
        } catch (const DeviceError& e) {
            EXPECT_EQ(e.kind(), FailureKind::disk_image_missing);
            refused = e.what();
        }
        EXPECT_EQ(choice ? std::optional(choice->route) : std::nullopt, c.route);
        const std::string said = choice ? choice->note : refused;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

TEST_F(DiskImages, TheCryptexFilesAreReadWhereItsManifestPutsThem) {
    cryptex(images_);
    const CryptexImage image = load_cryptex_image(images_);
    EXPECT_EQ(image.image, "Cryptex1,GenericDmg");
    EXPECT_EQ(image.trust_cache, "Cryptex1,GenericTrustCache");
    EXPECT_EQ(image.info, "Cryptex1,CryptexInfoPlist");
    EXPECT_EQ(image.root_hash, "Cryptex1,GenericVolume");
    fs::remove(images_ / "Cryptex" / "Firmware" / "GenericDmg");
    EXPECT_THROW(load_cryptex_image(images_), DeviceError);
}

}  // namespace
