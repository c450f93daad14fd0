#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/device/core_device/signing_post.hpp"
#include "backend/device/wire/plist_tools.hpp"

namespace wandrel::device {

// Apple's signing server, which personalizes the developer disk image for
// one phone. Kept as a setting (WANDREL_SIGNING_URL) so tests can use a fake.
inline constexpr const char* DEFAULT_SIGNING_URL = "http://gs.apple.com/TSS/controller?action=2";

// The build identity of `manifest` (a BuildManifest.plist) made for the
// phone the identifiers describe; throws DeviceError when none is.
plist_t pick_build_identity(plist_t manifest, plist_t identifiers);

// The signing request for the image of `identity`, bound to the phone's
// identifiers (as its mounter gave them) and its nonce. Throws DeviceError
// when the identifiers lack the chip's ID.
Plist signing_request(plist_t identity, plist_t identifiers, const std::string& nonce);

// A phone as its cryptexd describes itself for a Cryptex1 ticket. The chip
// family, type and product class name the cryptex image the phone takes
// (a cryptex identity's Cryptex1,ChipID, Cryptex1,Type and
// Cryptex1,ProductClass); none when the phone does not say.
struct ChipInstance {
    std::uint64_t chip = 0;
    std::uint64_t board = 0;
    std::uint64_t ecid = 0;
    bool production = true;
    std::optional<std::uint64_t> family;
    std::optional<std::uint64_t> type;
    std::optional<std::uint64_t> product_class;
};

// The build identity of a manifest that describes the image as a cryptex,
// or null: the one that carries every Cryptex1 value a ticket is asked with
// (CRYPTEX_VALUES). Its Info.Variant is no guide: manifests up to Xcode 26
// say "Cryptex Developer Disk Image", later ones "... Developer Disk Image
// Cryptex", and the other identities' variant contents name "Cryptex" too.
plist_t cryptex_build_identity(plist_t manifest);

// The Cryptex1 values a cryptex identity always carries. Cryptex1,Version and
// Cryptex1,PreauthorizationVersion are not among them: the manifest of
// Xcode 16.3 (16E5121h) has neither.
inline constexpr const char* CRYPTEX_VALUES[] = {
    "Cryptex1,ChipID",          "Cryptex1,Type",       "Cryptex1,SubType", "Cryptex1,ProductClass",
    "Cryptex1,UseProductClass", "Cryptex1,NonceDomain"};

// Whether the cryptex identity is made for the phone: its chip family, its
// type and, when the identity uses it, its product class, each as far as
// the phone gives it. Throws a failure of kind disk_image_missing saying which
// image the phone needs, before a request goes out that the signing server
// would refuse with a bare status.
void check_cryptex_identity(plist_t identity, const ChipInstance& chip);

// The signing request for a Cryptex1 ticket for that identity, bound to the
// phone by its chip and ECID and to the nonce its cryptexd gave. No Ap*
// fields: the identity names no phone. The versions go in when the identity
// has them. Throws DeviceError when the identity lacks one of CRYPTEX_VALUES.
Plist cryptex_signing_request(plist_t identity, const ChipInstance& chip, const std::string& nonce);

// Posts `request` (XML) to the signing server at `url` through `post` and
// gives the ticket its answer holds under the first of `keys` present; on the
// program's loop. Throws DeviceError.
boost::asio::awaitable<std::string> ask_for_ticket(SigningPost post, std::string url,
                                                   std::string request,
                                                   std::vector<std::string> keys);

// Posts the request to the signing server at `url` through `post`, run on
// `loop`, and gives the ticket of its answer. Blocks the calling thread (a
// worker, never `loop` itself); throws DeviceError.
std::string request_ticket(const SigningPost& post, const boost::asio::any_io_executor& loop,
                           const std::string& url, plist_t request);

// The ticket in the server's answer
// ("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>"), under the first of
// `keys` it holds; throws DeviceError with the server's message otherwise.
std::string ticket_from_answer(const std::string& body,
                               const std::vector<std::string>& keys = {"ApImg4Ticket"});

}  // namespace wandrel::device
