#pragma once

#include <string>
#include <vector>

#include "tests/server/fake_service.hpp"

namespace wandrel::testing {

// The ticket the fake signing server makes for a Cryptex1 request, and the
// one the fake cryptexd accepts: bound to the nonce and to the phone's
// Cryptex1,UDID (raw bytes).
std::string cryptex_ticket(const std::string& nonce, const std::string& udid);

// The ticket it makes for a personalized image's request.
inline constexpr const char* PERSONALIZED_TICKET = "ticket-from-the-signing-server";

// Apple's signing server on 127.0.0.1. It grants a personalized image's
// request only with the fields that bind it to the phone and production and
// security mode on for the image and its trust cache; otherwise it answers
// "This device isn't eligible" as the real one does. A Cryptex1 request
// (@Cryptex1,Ticket) missing any of its fields gets the real server's answer
// to a malformed request (status 126); a complete one gets cryptex_ticket
// under "Cryptex1,Ticket".
class FakeSigningServer {
  public:
    FakeSigningServer();
    std::string url() const { return service_.url() + "/TSS/controller?action=2"; }
    std::vector<Recorded> requests() { return service_.requests(); }
    // Every request is refused as not eligible.
    void refuse_all(bool on) { refuse_all_ = on; }

  private:
    Scripted answer();
    bool refuse_all_ = false;
    FakeService service_;
};

// The real server's answers to a request it does not grant.
inline constexpr const char* NOT_ELIGIBLE =
    "STATUS=94&MESSAGE=This device isn't eligible for the requested build.";
inline constexpr const char* MALFORMED_REQUEST = "STATUS=126&MESSAGE=An internal error occurred.";

}  // namespace wandrel::testing
