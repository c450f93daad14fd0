/*
 * Builds the signing requests that personalize a developer disk image for one phone, sends them
 * and takes the ticket out of the answer. For the personalized image, the build identity that fits
 * the phone's board and chip is picked first, and the request is made from it. For the cryptex
 * image, an identity is picked by the keys it holds, compared with the phone's chip, and turned
 * into a request of a different form. Identities are borrowed from their manifest, which must
 * outlive them, while a request owns its contents as copies or new nodes.
 */
#include "personalization.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/device/core_device/host_identity.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/wire/wire_bytes.hpp"

namespace wandrel::device {
namespace {

namespace asio = boost::asio;

constexpr const char* SIGNING_FAILED = "The signing server did not personalize the disk image";

}  // namespace

// The first identity whose board and chip numbers both match wins, and the node returned belongs
// to `manifest`. A null manifest, an absent list and a list without a match end in the same
// exception.
plist_t pick_build_identity(plist_t manifest, plist_t identifiers) {
    const std::uint64_t board = plist_number(plist_dict_get_item(identifiers, "BoardId"));
    const std::uint64_t chip = plist_number(plist_dict_get_item(identifiers, "ChipID"));
    plist_t identities = manifest ? plist_dict_get_item(manifest, "BuildIdentities") : nullptr;
    if (identities && plist_get_node_type(identities) == PLIST_ARRAY) {
        for (std::uint32_t i = 0; i < plist_array_get_size(identities); ++i) {
            plist_t identity = plist_array_get_item(identities, i);
            if (plist_number(plist_dict_get_item(identity, "ApBoardID")) == board &&
                plist_number(plist_dict_get_item(identity, "ApChipID")) == chip)
                return identity;
        }
    }
    throw DeviceError(FailureKind::disk_image_missing,
                      "The developer disk image files are not made for this phone; copy them "
                      "from a current Xcode.");
}

namespace {

// The values the rules' conditions are read from: a production phone that
// takes Image4 tickets.
std::optional<bool> rule_parameter(const std::string& condition) {
    // No value is not the same as false: a condition on an unknown name fails its rule whichever
    // value it wants, so one that wants ApInRomDFU to be false does not match either.
    if (condition == "ApRawProductionMode" || condition == "ApCurrentProductionMode" ||
        condition == "ApRawSecurityMode" || condition == "ApRequiresImage4")
        return true;
    return std::nullopt;  // ApDemotionPolicyOverride, ApInRomDFU and others: not set
}

// Joins the conditions with "and": wanting ApRequiresImage4 true matches, wanting it false does
// not. An empty dictionary matches, while an absent one does not.
bool rule_matches(plist_t conditions) {
    if (!conditions || plist_get_node_type(conditions) != PLIST_DICT)
        return false;
    bool all = true;
    for_each_member(conditions, [&](const std::string& key, plist_t wanted) {
        const std::optional<bool> have = rule_parameter(key);
        std::uint8_t value = 0;
        if (!have || plist_get_node_type(wanted) != PLIST_BOOLEAN) {
            all = false;
            // Leaves only this member's callback; the remaining members are still visited, but
            // `all` can't become true again.
            return;
        }
        plist_get_bool_val(wanted, &value);
        all = all && (value != 0) == *have;
    });
    return all;
}

// The trust cache's request rules, applied to one entry of the request: each
// rule whose conditions all hold sets its actions' keys (255: leave alone).
void apply_request_rules(plist_t entry, plist_t rules) {
    if (!rules || plist_get_node_type(rules) != PLIST_ARRAY)
        return;
    // Rules are applied in list order, so when two matching rules set the same key the later one
    // wins.
    for (std::uint32_t i = 0; i < plist_array_get_size(rules); ++i) {
        plist_t rule = plist_array_get_item(rules, i);
        if (!rule_matches(plist_dict_get_item(rule, "Conditions")))
            continue;
        for_each_member(
            plist_dict_get_item(rule, "Actions"), [&](const std::string& key, plist_t value) {
                if (plist_get_node_type(value) == PLIST_UINT && plist_number(value) == 255)
                    return;
                // The dictionary takes ownership of the node it is given, and this value still
                // belongs to the manifest, so a copy goes in.
                plist_dict_set_item(entry, key.c_str(), plist_copy(value));
            });
    }
}

}  // namespace

// Joins three sources: fixed fields, the phone's own identifiers and the trusted components of the
// build identity. Neither input plist is changed.
Plist signing_request(plist_t identity, plist_t identifiers, const std::string& nonce) {
    // Checked before anything is built, because the request names the single phone by this number
    // (ApECID).
    plist_t chip_id = plist_dict_get_item(identifiers, "UniqueChipID");
    if (!chip_id)
        throw DeviceError("The phone's image mounter did not give the phone's chip ID.");
    Plist request(plist_new_dict());
    // A borrowed view for the C calls; `request` keeps ownership and frees the tree if something
    // below throws.
    plist_t r = request.get();
    plist_dict_set_item(r, "@ApImg4Ticket", plist_new_bool(1));
    plist_dict_set_item(r, "@BBTicket", plist_new_bool(1));
    plist_dict_set_item(r, "@HostPlatformInfo", plist_new_string("mac"));
    plist_dict_set_item(r, "@VersionInfo", plist_new_string("libauthinstall-1104.0.9"));
    plist_dict_set_item(r, "@UUID", plist_new_string(uuid_text(random_uuid()).c_str()));
    plist_dict_set_item(r, "ApBoardID",
                        plist_new_uint(plist_number(plist_dict_get_item(identifiers, "BoardId"))));
    plist_dict_set_item(r, "ApChipID",
                        plist_new_uint(plist_number(plist_dict_get_item(identifiers, "ChipID"))));
    plist_dict_set_item(r, "ApECID", plist_new_uint(plist_number(chip_id)));
    plist_dict_set_item(r, "ApNonce", plist_new_data(nonce.data(), nonce.size()));
    plist_dict_set_item(r, "ApProductionMode", plist_new_bool(1));
    plist_dict_set_item(r, "ApSecurityDomain", plist_new_uint(1));
    plist_dict_set_item(r, "ApSecurityMode", plist_new_bool(1));
    const std::string no_sep_nonce(20, '\0');
    plist_dict_set_item(r, "SepNonce", plist_new_data(no_sep_nonce.data(), no_sep_nonce.size()));
    plist_dict_set_item(r, "UID_MODE", plist_new_bool(0));
    // The phone's own "Ap," values (product type, target, ...), as it gave them.
    for_each_member(identifiers, [&](const std::string& name, plist_t value) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: the comma keeps names such as "ApChipID" out.
        if (name.rfind("Ap,", 0) == 0)
            plist_dict_set_item(r, name.c_str(), plist_copy(value));
    });
    // Every trusted component of the build identity without its file info,
    // with the trust cache's rules applied.
    plist_t manifest = plist_dict_get_item(identity, "Manifest");
    // The rules are stored with one component, the loadable trust cache, but apply to each trusted
    // component, so they are found before the loop.
    plist_t trust_cache = manifest ? plist_dict_get_item(manifest, "LoadableTrustCache") : nullptr;
    plist_t trust_info = trust_cache ? plist_dict_get_item(trust_cache, "Info") : nullptr;
    plist_t rules = trust_info ? plist_dict_get_item(trust_info, "RestoreRequestRules") : nullptr;
    for_each_member(manifest, [&](const std::string& name, plist_t entry) {
        if (plist_get_node_type(entry) != PLIST_DICT || !plist_dict_get_item(entry, "Info"))
            return;
        plist_t trusted = plist_dict_get_item(entry, "Trusted");
        std::uint8_t is_trusted = 0;
        // A flag that is absent or not a boolean leaves is_trusted at 0, and the component is left
        // out.
        if (trusted && plist_get_node_type(trusted) == PLIST_BOOLEAN)
            plist_get_bool_val(trusted, &is_trusted);
        if (!is_trusted)
            return;
        // Edited as a copy, since the manifest's Info is needed elsewhere: component_path() takes
        // file names from it.
        plist_t part = plist_copy(entry);
        plist_dict_remove_item(part, "Info");
        // A trusted component without a digest is still sent, with an empty one. This comes before
        // the rules, so a rule's action can replace it.
        if (!plist_dict_get_item(part, "Digest"))
            plist_dict_set_item(part, "Digest", plist_new_data("", 0));
        apply_request_rules(part, rules);
        plist_dict_set_item(r, name.c_str(), part);
    });
    return request;
}

// Expects a body that starts with "STATUS=0&" and carries the plist after REQUEST_STRING=. Other
// bodies become an exception with the server's own message: "STATUS=5&MESSAGE=Denied&X=1" gives
// "Denied".
std::string ticket_from_answer(const std::string& body, const std::vector<std::string>& keys) {
    const std::string marker = "REQUEST_STRING=";
    const std::size_t at = body.find(marker);
    if (body.rfind("STATUS=0&", 0) != 0 || at == std::string::npos) {
        const std::size_t message = body.find("MESSAGE=");
        std::string why = message == std::string::npos ? "no answer" : body.substr(message + 8);
        // Without a further '&' the search gives npos, and the whole rest is kept.
        why = why.substr(0, why.find('&'));
        throw DeviceError(std::string(SIGNING_FAILED) + ": " + why.substr(0, 200));
    }
    // Takes everything to the end instead of stopping at the next '&', because XML uses that
    // character in its own escapes.
    const std::string xml = body.substr(at + marker.size());
    plist_t raw = nullptr;
    plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &raw);
    Plist answer(raw);
    std::string ticket;
    // Keys are tried in the order given, and the first one with data that isn't empty supplies the
    // ticket.
    for (const std::string& key : keys)
        if (ticket.empty())
            ticket = plist_bytes(answer.get(), key.c_str());
    if (ticket.empty())
        throw DeviceError(std::string(SIGNING_FAILED) + ": its answer holds no ticket");
    return ticket;
}

// The arguments are taken by value because the coroutine is suspended during the post, when a
// caller's temporaries may be gone.
asio::awaitable<std::string> ask_for_ticket(SigningPost post, std::string url, std::string request,
                                            std::vector<std::string> keys) {
    if (!post)
        throw DeviceError(std::string(SIGNING_FAILED) + ": no way to reach it");
    std::optional<SigningAnswer> answer;
    std::string failed;
    // A failed post is turned into text here and thrown again below, so it reads like the other
    // signing failures.
    try {
        answer = co_await post(std::move(url), std::move(request));
    } catch (const std::exception& e) {
        failed = e.what();
    }
    if (!answer)
        throw DeviceError(std::string(SIGNING_FAILED) + ": " + failed);
    if (answer->status != 200)
        throw DeviceError(std::string(SIGNING_FAILED) + ": HTTP " + std::to_string(answer->status));
    co_return ticket_from_answer(answer->body, keys);
}

// Blocks the calling thread until the coroutine has finished on `loop`, so it must not be called
// from the thread that runs that loop, which would wait for itself. Exceptions from the coroutine
// come out of get().
std::string request_ticket(const SigningPost& post, const asio::any_io_executor& loop,
                           const std::string& url, plist_t request) {
    return asio::co_spawn(loop, ask_for_ticket(post, url, plist_xml(request), {"ApImg4Ticket"}),
                          asio::use_future)
        .get();
}

// Picks by shape alone: the first identity that has every key in CRYPTEX_VALUES. Whether it suits
// the phone is for check_cryptex_identity() to say. Returns null when there is none, leaving the
// caller to decide whether that is an error.
plist_t cryptex_build_identity(plist_t manifest) {
    plist_t identities = manifest ? plist_dict_get_item(manifest, "BuildIdentities") : nullptr;
    if (!identities || plist_get_node_type(identities) != PLIST_ARRAY)
        return nullptr;
    for (std::uint32_t i = 0; i < plist_array_get_size(identities); ++i) {
        plist_t identity = plist_array_get_item(identities, i);
        if (std::all_of(std::begin(CRYPTEX_VALUES), std::end(CRYPTEX_VALUES),
                        [&](const char* key) { return plist_dict_get_item(identity, key); }))
            return identity;
    }
    return nullptr;
}

// Compares each value before throwing, so the message lists them together, fitting ones included,
// and the user sees the full set the image must have.
void check_cryptex_identity(plist_t identity, const ChipInstance& chip) {
    std::uint8_t use_class = 0;
    if (plist_t node = plist_dict_get_item(identity, "Cryptex1,UseProductClass");
        node && plist_get_node_type(node) == PLIST_BOOLEAN)
        plist_get_bool_val(node, &use_class);
    struct Value {
        const char* name;
        const char* key;
        std::optional<std::uint64_t> phone;
    };
    std::vector<Value> values{{"chip family", "Cryptex1,ChipID", chip.family},
                              {"type", "Cryptex1,Type", chip.type}};
    // Compared only when the identity asks for it; otherwise a different product class is no
    // obstacle.
    if (use_class)
        values.push_back({"product class", "Cryptex1,ProductClass", chip.product_class});
    auto hex = [](std::uint64_t n) {
        // Room enough for any 64-bit number: "0x", 16 digits and the closing null make 19
        // characters.
        char text[24];
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(n));
        return std::string(text);
    };
    bool fits = true;
    std::string image_is, phone_needs;
    for (const Value& v : values) {
        const std::uint64_t image = plist_number(plist_dict_get_item(identity, v.key));
        // Both lists grow together, so one test for emptiness serves the two of them.
        const std::string sep = image_is.empty() ? "" : ", ";
        image_is += sep + v.name + " " + hex(image);
        // A value not known for the phone is shown as the image's own and does not count as a
        // mismatch. With image family 0x1 and phone family 0x2, the texts are "chip family 0x1"
        // and "chip family 0x2".
        phone_needs += sep + v.name + " " + hex(v.phone.value_or(image));
        fits = fits && (!v.phone || *v.phone == image);
    }
    if (!fits)
        throw DeviceError(FailureKind::disk_image_missing,
                          "The cryptex developer disk image here is made for other phones (" +
                              image_is + "); this iPhone needs one made for " + phone_needs +
                              ". Copy the cryptex image of an Xcode that supports this iPhone "
                              "into DeveloperDiskImages/Cryptex (see README).");
}

Plist cryptex_signing_request(plist_t identity, const ChipInstance& chip,
                              const std::string& nonce) {
    // Checked first, so an incomplete manifest is reported by the name of the missing key instead
    // of yielding an incomplete request.
    for (const char* key : CRYPTEX_VALUES)
        if (!plist_dict_get_item(identity, key))
            throw DeviceError(FailureKind::disk_image_missing,
                              std::string("The cryptex developer disk image's manifest lacks ") +
                                  key + "; get the image again.");
    Plist request(plist_new_dict());
    plist_t r = request.get();
    plist_dict_set_item(r, "@HostPlatformInfo", plist_new_string("mac"));
    plist_dict_set_item(r, "@VersionInfo", plist_new_string("libauthinstall-1104.0.9"));
    plist_dict_set_item(r, "@UUID", plist_new_string(uuid_text(random_uuid()).c_str()));
    plist_dict_set_item(r, "@Cryptex1,Ticket", plist_new_bool(1));
    // The identity's own values: the hex texts as numbers, the rest as written.
    for (const char* key : {"Cryptex1,ChipID", "Cryptex1,ProductClass"})
        plist_dict_set_item(r, key,
                            plist_new_uint(plist_number(plist_dict_get_item(identity, key))));
    // Copied as nodes, which keeps each value's plist type; a key the identity lacks is left out.
    for (const char* key :
         {"Cryptex1,Type", "Cryptex1,SubType", "Cryptex1,UseProductClass", "Cryptex1,NonceDomain",
          "Cryptex1,Version", "Cryptex1,PreauthorizationVersion"})
        if (plist_t value = plist_dict_get_item(identity, key))
            plist_dict_set_item(r, key, plist_copy(value));
    plist_dict_set_item(r, "Cryptex1,Nonce", plist_new_data(nonce.data(), nonce.size()));
    // Taken from the phone's chip here, whereas signing_request() always states production mode.
    plist_dict_set_item(r, "Cryptex1,ProductionMode", plist_new_bool(chip.production));
    // The phone is named by its chip and ECID, 8 bytes each, big-endian.
    std::string udid;
    // Chip 0x8130 with ECID 0x1234 gives the 16 bytes 00 00 00 00 00 00 81 30 00 00 00 00 00 00 12
    // 34.
    wire::put_be<std::uint64_t>(udid, chip.chip);
    wire::put_be<std::uint64_t>(udid, chip.ecid);
    plist_dict_set_item(r, "Cryptex1,UDID", plist_new_data(udid.data(), udid.size()));
    plist_dict_set_item(r, "Cryptex1,UniqueTagList", plist_new_data("", 0));
    // Each personalized component by its digest alone (the image itself is
    // the same for every phone and is not personalized).
    for_each_member(
        plist_dict_get_item(identity, "Manifest"), [&](const std::string& name, plist_t entry) {
            if (name.rfind("Cryptex1,", 0) != 0 || plist_get_node_type(entry) != PLIST_DICT)
                return;
            plist_t personalize =
                plist_dict_get_item(plist_dict_get_item(entry, "Info"), "Personalize");
            std::uint8_t on = 0;
            if (personalize && plist_get_node_type(personalize) == PLIST_BOOLEAN)
                plist_get_bool_val(personalize, &on);
            plist_t digest = plist_dict_get_item(entry, "Digest");
            // Both are needed: a component not marked for personalizing stays out, and one without
            // a digest has nothing to send.
            if (!on || !digest)
                return;
            // Built afresh with the digest as its only key, unlike signing_request(), which copies
            // the entry and removes Info.
            plist_t part = plist_new_dict();
            plist_dict_set_item(part, "Digest", plist_copy(digest));
            plist_dict_set_item(r, name.c_str(), part);
        });
    return request;
}

}  // namespace wandrel::device
