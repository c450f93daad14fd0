// Which build identity of a developer disk image's manifest serves the
// cryptex install, and the Cryptex1 signing request built from it.
#include "backend/device/core_device/personalization.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "backend/device/failure.hpp"

namespace {

using namespace wandrel::device;

// An identity of the personalized image, as every manifest lists them by the
// dozen; its variant contents name "Cryptex" too.
plist_t personalized_identity(const char* board) {
    // Setting a node into a dictionary hands it over, so the tree built here belongs to its root.
    // The caller must put the returned node into a larger tree or free it; manifest_of does the
    // former.
    plist_t identity = plist_new_dict();
    plist_dict_set_item(identity, "ApChipID", plist_new_string("0x8010"));
    plist_dict_set_item(identity, "ApBoardID", plist_new_string(board));
    plist_t info = plist_new_dict();
    plist_dict_set_item(info, "Variant", plist_new_string("Customer iOS Developer PDI"));
    plist_t contents = plist_new_dict();
    plist_dict_set_item(contents, "PersonalizedDMG", plist_new_string("Cryptex"));
    plist_dict_set_item(info, "VariantContents", contents);
    plist_dict_set_item(identity, "Info", info);
    plist_t manifest = plist_new_dict();
    for (const char* key : {"PersonalizedDMG", "LoadableTrustCache"}) {
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "Digest", plist_new_data(key, 4));
        plist_dict_set_item(manifest, key, entry);
    }
    plist_dict_set_item(identity, "Manifest", manifest);
    return identity;
}

// The cryptex identity as the published manifests write it: the same values
// in each, worded differently, the oldest without versions.
struct Shape {
    // Written to Info/BuildNumber and used as the trace text, so a failing round says which
    // manifest it was about.
    const char* build;
    const char* variant;
    const char* version;  // none in 16E5121h
};
// The position in this table matters: the later tests take PUBLISHED[4], the 27A5228h row, as
// their complete identity with both version keys. A new row goes after it, or those indexes must
// change too.
constexpr Shape PUBLISHED[] = {
    {"16E5121h", "Cryptex Developer Disk Image", nullptr},
    {"17A324", "Cryptex Developer Disk Image", "29.999.999.0.0,0"},
    {"17B5045g", "Cryptex Developer Disk Image", "29.999.999.0.0,0"},
    {"17E5179g", "Cryptex Developer Disk Image", "29.999.999.0.0,0"},
    {"27A5228h", "iOS Customer Developer Disk Image Cryptex", "39.999.999.0.0,0"},
};

// Builds a fresh tree on each call, so a test may remove or replace keys in one identity without
// touching another. The result is handed over in the same way as personalized_identity's.
plist_t cryptex_identity(const Shape& shape) {
    plist_t identity = plist_new_dict();
    plist_dict_set_item(identity, "Ap,TargetType", plist_new_string("ioscryptex"));
    // The chip ID and product class are written as hex text while the nonce domain, type and
    // subtype are integers. The request test expects plain numbers for all five, so "0xFF10" has
    // to come out as the integer 0xFF10.
    plist_dict_set_item(identity, "Cryptex1,ChipID", plist_new_string("0xFF10"));
    plist_dict_set_item(identity, "Cryptex1,NonceDomain", plist_new_uint(4));
    plist_dict_set_item(identity, "Cryptex1,ProductClass", plist_new_string("0xF2"));
    plist_dict_set_item(identity, "Cryptex1,SubType", plist_new_uint(2));
    plist_dict_set_item(identity, "Cryptex1,Type", plist_new_uint(3));
    plist_dict_set_item(identity, "Cryptex1,UseProductClass", plist_new_bool(1));
    // Without a version both keys are left out rather than set to an empty text, because the
    // request built from such an identity is expected to lack them as well.
    if (shape.version)
        for (const char* key : {"Cryptex1,Version", "Cryptex1,PreauthorizationVersion"})
            plist_dict_set_item(identity, key, plist_new_string(shape.version));
    plist_t info = plist_new_dict();
    plist_dict_set_item(info, "BuildNumber", plist_new_string(shape.build));
    plist_dict_set_item(info, "Variant", plist_new_string(shape.variant));
    plist_t contents = plist_new_dict();
    plist_dict_set_item(contents, "Cryptex1,GenericDmg", plist_new_string("GenericCryptexOne"));
    plist_dict_set_item(info, "VariantContents", contents);
    plist_dict_set_item(identity, "Info", info);
    plist_t manifest = plist_new_dict();
    for (const auto& [key, personalized] :
         {std::pair{"Cryptex1,CryptexInfoPlist", true}, std::pair{"Cryptex1,GenericDmg", false},
          std::pair{"Cryptex1,GenericTrustCache", true},
          std::pair{"Cryptex1,GenericVolume", true}}) {
        plist_t entry = plist_new_dict();
        // Skips the nine characters of "Cryptex1," and copies the next six, so
        // "Cryptex1,GenericDmg" gives "Generi" and "Cryptex1,CryptexInfoPlist" gives "Crypte". A
        // key shorter than 15 characters would make this read past its text.
        plist_dict_set_item(entry, "Digest", plist_new_data(key + 9, 6));
        plist_t entry_info = plist_new_dict();
        // False for GenericDmg alone. The request test relies on this flag: the three components
        // marked true must be asked for, and this one must not appear.
        plist_dict_set_item(entry_info, "Personalize", plist_new_bool(personalized));
        plist_dict_set_item(entry, "Info", entry_info);
        plist_dict_set_item(manifest, key, entry);
    }
    plist_dict_set_item(identity, "Manifest", manifest);
    return identity;
}

// A manifest of `identities`, in that order.
Plist manifest_of(std::initializer_list<plist_t> identities) {
    // The identities become part of this tree when they are appended, so a node may be given to
    // one manifest only and must not be freed by the caller.
    Plist manifest(plist_new_dict());
    plist_t list = plist_new_array();
    for (plist_t identity : identities)
        plist_array_append_item(list, identity);
    plist_dict_set_item(manifest.get(), "BuildIdentities", list);
    return manifest;
}

// Gives nothing both for a missing key and for one that holds another type. A value carried over
// as the text "0xFF10" therefore fails the comparison instead of passing as a number.
std::optional<std::uint64_t> number_in(plist_t request, const char* key) {
    plist_t node = plist_dict_get_item(request, key);
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return std::nullopt;
    std::uint64_t n = 0;
    plist_get_uint_val(node, &n);
    return n;
}

// Follows a manifest through both functions: finding the identity, then building the request from
// it, once for each row of PUBLISHED.
TEST(Personalization, EveryPublishedManifestsCryptexIdentityIsFoundByItsKeysAndAsked) {
    for (const Shape& shape : PUBLISHED) {
        SCOPED_TRACE(shape.build);
        // The cryptex identity stands between two personalized ones, so neither taking the first
        // entry nor taking the last would pass. The manifest keeps its name because the found
        // identity is used after this statement and is not freed separately.
        const Plist manifest = manifest_of({personalized_identity("0x0C"), cryptex_identity(shape),
                                            personalized_identity("0x08")});
        plist_t identity = cryptex_build_identity(manifest.get());
        // Ends the whole test, not just this round, because the lines below read from the
        // identity.
        ASSERT_NE(identity, nullptr);
        EXPECT_EQ(plist_text(identity, "Ap,TargetType"), "ioscryptex");

        const Plist request = cryptex_signing_request(
            identity, {.chip = 0x8030, .board = 4, .ecid = 0x215140A9A802E}, "nonce");
        plist_t r = request.get();
        // number_in gives an optional, so a missing key fails here just as a wrong number does.
        EXPECT_EQ(number_in(r, "Cryptex1,ChipID"), 0xFF10u);
        EXPECT_EQ(number_in(r, "Cryptex1,ProductClass"), 0xF2u);
        EXPECT_EQ(number_in(r, "Cryptex1,Type"), 3u);
        EXPECT_EQ(number_in(r, "Cryptex1,SubType"), 2u);
        EXPECT_EQ(number_in(r, "Cryptex1,NonceDomain"), 4u);
        for (const char* key : {"Cryptex1,Version", "Cryptex1,PreauthorizationVersion"}) {
            if (shape.version)
                EXPECT_EQ(plist_text(r, key), shape.version) << key;
            else
                EXPECT_EQ(plist_dict_get_item(r, key), nullptr) << key;
        }
        for (const char* component :
             {"Cryptex1,CryptexInfoPlist", "Cryptex1,GenericTrustCache", "Cryptex1,GenericVolume"})
            EXPECT_NE(plist_dict_get_item(r, component), nullptr) << component;
        // GenericDmg is the component marked as not personalized; the other two keys occur only in
        // the personalized identities, so finding one here would mean values had leaked from a
        // neighbour.
        for (const char* absent : {"Cryptex1,GenericDmg", "PersonalizedDMG", "ApChipID"})
            EXPECT_EQ(plist_dict_get_item(r, absent), nullptr) << absent;
    }
}

TEST(Personalization, AManifestWithoutTheCryptex1ValuesHasNoCryptexIdentity) {
    // Takes one key out of an otherwise complete identity. The variant wording stays, so a null
    // result can only come from the missing value.
    auto lacking = [](const char* key) {
        plist_t identity = cryptex_identity(PUBLISHED[4]);
        plist_dict_remove_item(identity, key);
        return identity;
    };
    // The cryptex wording alone, on an identity of the other kind.
    plist_t worded = personalized_identity("0x0E");
    // Setting an existing key replaces its value: the identity now reads like PUBLISHED[4] but
    // still has none of the Cryptex1 keys.
    plist_dict_set_item(plist_dict_get_item(worded, "Info"), "Variant",
                        plist_new_string("iOS Customer Developer Disk Image Cryptex"));
    struct Case {
        const char* name;
        Plist manifest;
    };
    // The manifests cover both ways to fail: identities that lack a needed value, alone or beside
    // personalized ones, and a root dictionary with no BuildIdentities key at all.
    Case cases[] = {
        {"only personalized identities",
         manifest_of({personalized_identity("0x0C"), personalized_identity("0x08")})},
        {"the wording without the values", manifest_of({worded})},
        {"no nonce domain", manifest_of({lacking("Cryptex1,NonceDomain")})},
        {"no chip", manifest_of({personalized_identity("0x0C"), lacking("Cryptex1,ChipID")})},
        {"no identities", Plist(plist_new_dict())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cryptex_build_identity(c.manifest.get()), nullptr);
    }
    // A null manifest is a valid question too and gets the same answer as one without a match.
    EXPECT_EQ(cryptex_build_identity(nullptr), nullptr);
}

TEST(Personalization, TheCryptexIdentityMustBeMadeForThePhonesChipFamilyTypeAndClass) {
    // The phone's identifiers, as an iPhone12,1 gives them.
    const ChipInstance today{.chip = 0x8030,
                             .ecid = 0x215140A9A802E,
                             .family = 0xFF10,
                             .type = 3,
                             .product_class = 0xF2};
    // Changes a copy, so each case differs from the matching phone in just what its lambda sets
    // and no change carries over to the next case.
    auto with = [&](auto change) {
        ChipInstance chip = today;
        change(chip);
        return chip;
    };
    // `refusal` is a part of the expected message, not the whole of it, and `use_class` becomes
    // the identity's Cryptex1,UseProductClass.
    struct Case {
        const char* name;
        ChipInstance chip;
        bool use_class;
        const char* refusal;  // none: fits
    };
    // The first refusal pins the number format as well: type, stored as the integer 3, must read
    // "type 0x3". Product class 0xF3 is refused when the identity uses the class and accepted when
    // it does not.
    const Case cases[] = {
        {"the published images' phone", today, true, nullptr},
        {"another chip family", with([](ChipInstance& c) { c.family = 0xFE20; }), true,
         "made for other phones (chip family 0xFF10, type 0x3, product class 0xF2); this iPhone "
         "needs one made for chip family 0xFE20, type 0x3, product class 0xF2"},
        {"another type", with([](ChipInstance& c) { c.type = 4; }), true,
         "needs one made for chip family 0xFF10, type 0x4,"},
        {"another class", with([](ChipInstance& c) { c.product_class = 0xF3; }), true,
         "product class 0xF3"},
        {"another class, which the identity does not use",
         with([](ChipInstance& c) { c.product_class = 0xF3; }), false, nullptr},
        {"a phone that does not say", with([](ChipInstance& c) {
             // With all three values unset there is nothing to compare, and an unknown value must
             // not count as a mismatch.
             c.family.reset();
             c.type.reset();
             c.product_class.reset();
         }),
         true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew in each round because the identity inside it is changed just below.
        const Plist manifest = manifest_of({cryptex_identity(PUBLISHED[4])});
        plist_t identity = cryptex_build_identity(manifest.get());
        plist_dict_set_item(identity, "Cryptex1,UseProductClass", plist_new_bool(c.use_class));
        // Stays empty when nothing is thrown, so the fitting cases can compare it with "" and a
        // wrong refusal shows its message in the failure.
        std::string refused;
        try {
            check_cryptex_identity(identity, c.chip);
        } catch (const DeviceError& e) {
            // The kind is checked inside the handler, so it applies to whichever case is refused;
            // an exception of another type ends the test.
            EXPECT_EQ(e.kind(), FailureKind::disk_image_missing);
            refused = e.what();
        }
        if (!c.refusal) {
            EXPECT_EQ(refused, "");
            continue;
        }
        EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
        // Besides the reason, a refusal has to name the folder where a fitting image belongs.
        EXPECT_NE(refused.find("DeveloperDiskImages/Cryptex"), std::string::npos) << refused;
    }
}

}  // namespace
