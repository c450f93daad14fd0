#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "backend/device/plist_tools.hpp"
#include "backend/device/signing_post.hpp"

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

// Posts the request to the signing server at `url` through `post`, run on
// `loop`, and gives the ticket of its answer. Blocks the calling thread (a
// worker, never `loop` itself); throws DeviceError.
std::string request_ticket(const SigningPost& post, const boost::asio::any_io_executor& loop,
                           const std::string& url, plist_t request);

// The ticket in the server's answer
// ("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>"); throws DeviceError
// with the server's message otherwise.
std::string ticket_from_answer(const std::string& body);

}  // namespace wandrel::device
