// What cryptexd's answers mean and the Cryptex1 signing request built from
// them and the cryptex image's identity.
#include "backend/device/core_device/cryptexd.hpp"

#include <gtest/gtest.h>

#include "backend/device/failure.hpp"
#include "backend/device/wire/wire_bytes.hpp"

namespace {

using namespace wandrel::device;

std::string nonce_structure(const std::string& nonce, std::size_t padding) {
    std::string blob = std::string("\x01\x00", 2) + nonce + std::string(padding, '\0');
    wire::put_le<std::uint32_t>(blob, static_cast<std::uint32_t>(nonce.size()));
    return blob;
}

TEST(Cryptexd, TheNonceIsCutFromItsStructureByTheLengthAtItsEnd) {
    const std::string nonce(48, '\x5A');
    // Current phones give 56 bytes: two more before the length.
    EXPECT_EQ(unwrap_nonce(nonce_structure(nonce, 2)), nonce);
    EXPECT_EQ(unwrap_nonce(nonce_structure(nonce, 0)), nonce);
    EXPECT_EQ(nonce_structure(nonce, 2).size(), 56u);
    for (const std::string& broken :
         {std::string("\x01\x00\x30", 3), nonce_structure("", 2),
          std::string("\x01\x00", 2) + nonce + std::string("\xFF\x00\x00\x00", 4)})
        EXPECT_THROW(unwrap_nonce(broken), DeviceError);
}

TEST(Cryptexd, TheChipIsReadFromTheImg4Names) {
    xpc::Value argv{xpc::Dict{{"img4_chip_chip", xpc::Value{std::uint64_t{0x8150}}},
                              {"img4_chip_bord", xpc::Value{std::uint64_t{0x1A}}},
                              {"img4_chip_ecid", xpc::Value{std::uint64_t{0x2B3C}}},
                              {"img4_chip_cpro", xpc::Value{std::uint64_t{0}}},
                              {"img4_chip_fchp", xpc::Value{std::uint64_t{0xFF10}}},
                              {"img4_chip_type", xpc::Value{std::uint64_t{3}}},
                              {"img4_chip_clas", xpc::Value{std::uint64_t{0xF2}}}}};
    const ChipInstance chip = chip_instance(argv);
    EXPECT_EQ(chip.chip, 0x8150u);
    EXPECT_EQ(chip.board, 0x1Au);
    EXPECT_EQ(chip.ecid, 0x2B3Cu);
    EXPECT_FALSE(chip.production) << "production mode may come as a number";
    EXPECT_EQ(chip.family, 0xFF10u);
    EXPECT_EQ(chip.type, 3u);
    EXPECT_EQ(chip.product_class, 0xF2u);
    // A phone that names no image kind leaves those unknown.
    const ChipInstance bare =
        chip_instance(xpc::Value{xpc::Dict{{"img4_chip_chip", xpc::Value{std::uint64_t{0x8150}}},
                                           {"img4_chip_ecid", xpc::Value{std::uint64_t{0x2B3C}}}}});
    EXPECT_FALSE(bare.family || bare.type || bare.product_class);
    EXPECT_THROW(chip_instance(xpc::Value{xpc::Dict{}}), DeviceError);
}

TEST(Cryptexd, TheSigningRequestNamesThePhoneByChipAndEcidAndTheComponentsByDigest) {
    Plist identity(plist_new_dict());
    plist_t id = identity.get();
    plist_dict_set_item(id, "Cryptex1,ChipID", plist_new_string("0xFFFF"));
    plist_dict_set_item(id, "Cryptex1,ProductClass", plist_new_string("0xF0"));
    plist_dict_set_item(id, "Cryptex1,Type", plist_new_uint(0x1C));
    plist_dict_set_item(id, "Cryptex1,SubType", plist_new_uint(1));
    plist_dict_set_item(id, "Cryptex1,UseProductClass", plist_new_bool(1));
    plist_dict_set_item(id, "Cryptex1,NonceDomain", plist_new_uint(4));
    plist_dict_set_item(id, "Cryptex1,Version", plist_new_string("27.0"));
    plist_dict_set_item(id, "Cryptex1,PreauthorizationVersion", plist_new_string("27.0"));
    plist_t manifest = plist_new_dict();
    auto component = [&](const char* key, bool personalize) {
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "Digest", plist_new_data(key, 6));
        plist_t info = plist_new_dict();
        plist_dict_set_item(info, "Personalize", plist_new_bool(personalize));
        plist_dict_set_item(info, "Path", plist_new_string("somewhere"));
        plist_dict_set_item(entry, "Info", info);
        plist_dict_set_item(manifest, key, entry);
    };
    component("Cryptex1,GenericDmg", false);
    component("Cryptex1,GenericTrustCache", true);
    component("LoadableTrustCache", true);
    plist_dict_set_item(id, "Manifest", manifest);

    const Plist request = cryptex_signing_request(
        id, {.chip = 0x8150, .board = 0x1A, .ecid = 0x0102030405060708, .production = true},
        "the nonce");
    plist_t r = request.get();
    std::uint64_t n = 0;
    plist_get_uint_val(plist_dict_get_item(r, "Cryptex1,ChipID"), &n);
    EXPECT_EQ(n, 0xFFFFu);
    plist_get_uint_val(plist_dict_get_item(r, "Cryptex1,ProductClass"), &n);
    EXPECT_EQ(n, 0xF0u);
    EXPECT_EQ(plist_text(r, "Cryptex1,Version"), "27.0");
    EXPECT_EQ(plist_bytes(r, "Cryptex1,Nonce"), "the nonce");
    EXPECT_EQ(plist_bytes(r, "Cryptex1,UDID"),
              std::string("\0\0\0\0\0\0\x81\x50\x01\x02\x03\x04\x05\x06\x07\x08", 16));
    EXPECT_NE(plist_dict_get_item(r, "@Cryptex1,Ticket"), nullptr);
    EXPECT_NE(plist_dict_get_item(r, "Cryptex1,UniqueTagList"), nullptr);
    plist_t cache = plist_dict_get_item(r, "Cryptex1,GenericTrustCache");
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(plist_dict_get_size(cache), 1u);
    EXPECT_EQ(plist_bytes(cache, "Digest"), "Crypte");
    for (const char* absent : {"Cryptex1,GenericDmg", "LoadableTrustCache", "ApECID", "ApNonce"})
        EXPECT_EQ(plist_dict_get_item(r, absent), nullptr) << absent;

    plist_dict_remove_item(id, "Cryptex1,NonceDomain");
    EXPECT_THROW(cryptex_signing_request(id, {}, "n"), DeviceError);
}

}  // namespace
