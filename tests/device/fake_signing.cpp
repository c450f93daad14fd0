/*
 * Decides what the fake signing server answers to a request. The body is parsed as a plist
 * dictionary, the presence of "@Cryptex1,Ticket" picks the rule set, and the checks for that kind
 * of request lead either to one of the two fixed error texts or to a ticket wrapped in a plist.
 * The checks look at which fields are there and at a few of their values; no signature is
 * computed.
 */
#include "tests/device/fake_signing.hpp"

#include <cstring>

#include <plist/plist.h>

#include "backend/device/wire/plist_tools.hpp"

namespace wandrel::testing {

using namespace wandrel::device;

namespace {

// Gives an empty Plist when the body does not parse or its root is no dictionary, so the checks
// further on can look up keys without testing the root again.
Plist parsed(const std::string& body) {
    plist_t raw = nullptr;
    plist_from_memory(body.data(), static_cast<uint32_t>(body.size()), &raw);
    Plist request(raw);
    if (request && plist_get_node_type(request.get()) != PLIST_DICT)
        request.reset();
    return request;
}

// What the server insists on before it grants a personalized image: the
// fields that bind it to the phone, and production and security mode
// switched on for the image and its trust cache.
bool grantable(plist_t request) {
    for (const char* field : {"@ApImg4Ticket", "@HostPlatformInfo", "@VersionInfo", "@UUID",
                              "ApBoardID", "ApChipID", "ApECID", "ApNonce", "ApProductionMode",
                              "ApSecurityDomain", "ApSecurityMode", "SepNonce"})
        if (!plist_dict_get_item(request, field))
            return false;
    for (const char* component : {"PersonalizedDMG", "LoadableTrustCache"}) {
        plist_t entry = plist_dict_get_item(request, component);
        if (!entry || !plist_dict_get_item(entry, "Digest"))
            return false;
        // A mode has to be a boolean node that is true: a missing one, a false one and an integer
        // 1 are all refused.
        for (const char* mode : {"EPRO", "ESEC"}) {
            plist_t on = plist_dict_get_item(entry, mode);
            std::uint8_t value = 0;
            if (!on || plist_get_node_type(on) != PLIST_BOOLEAN)
                return false;
            plist_get_bool_val(on, &value);
            if (!value)
                return false;
        }
    }
    return true;
}

// A Cryptex1 request has every field the identity and the phone give, and
// each personalized component by its digest alone.
bool complete_cryptex_request(plist_t request) {
    for (const char* field :
         {"@HostPlatformInfo", "@VersionInfo", "@UUID", "Cryptex1,ChipID", "Cryptex1,Type",
          "Cryptex1,SubType", "Cryptex1,ProductClass", "Cryptex1,UseProductClass",
          "Cryptex1,NonceDomain", "Cryptex1,Version", "Cryptex1,PreauthorizationVersion",
          "Cryptex1,Nonce", "Cryptex1,ProductionMode", "Cryptex1,UDID", "Cryptex1,UniqueTagList"})
        if (!plist_dict_get_item(request, field))
            return false;
    // The presence test above accepts a value of any kind; these two must also hold bytes, since
    // the ticket is built from them.
    if (plist_bytes(request, "Cryptex1,UDID").size() != 16 ||
        plist_bytes(request, "Cryptex1,Nonce").empty())
        return false;
    int components = 0;
    bool bare = true;
    // Components are told from plain fields by their value: a "Cryptex1," key holding a dictionary
    // is a component, one holding a number or bytes is skipped. A dictionary with Digest and one
    // more entry makes the request incomplete, and so does having no component at all.
    for_each_member(request, [&](const std::string& key, plist_t value) {
        if (key.rfind("Cryptex1,", 0) != 0 || plist_get_node_type(value) != PLIST_DICT)
            return;
        ++components;
        bare = bare && plist_dict_get_item(value, "Digest") && plist_dict_get_size(value) == 1;
    });
    return components > 0 && bare;
}

// The XML goes in as it is, without URL encoding, as the last of the three fields.
std::string answer_with(const char* key, const std::string& ticket) {
    Plist answer(plist_new_dict());
    plist_dict_set_item(answer.get(), key, plist_new_data(ticket.data(), ticket.size()));
    return "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + plist_xml(answer.get());
}

}  // namespace

std::string cryptex_ticket(const std::string& nonce, const std::string& udid) {
    return "cryptex1-ticket:" + nonce + ":" + udid;
}

FakeSigningServer::FakeSigningServer()
    : service_([this](const std::string&) { return answer(); }) {}

Scripted FakeSigningServer::answer() {
    // The body comes from the newest recorded request, so the service must have recorded it before
    // it calls this handler.
    const Plist request = parsed(service_.requests().back().body);
    if (refuse_all_ || !request)
        return Scripted{.body = NOT_ELIGIBLE};
    // Tested before grantable(), which would refuse a Cryptex1 request that lacks the Ap fields.
    if (plist_dict_get_item(request.get(), "@Cryptex1,Ticket")) {
        if (!complete_cryptex_request(request.get()))
            return Scripted{.body = MALFORMED_REQUEST};
        return Scripted{
            .body = answer_with("Cryptex1,Ticket",
                                cryptex_ticket(plist_bytes(request.get(), "Cryptex1,Nonce"),
                                               plist_bytes(request.get(), "Cryptex1,UDID")))};
    }
    if (!grantable(request.get()))
        return Scripted{.body = NOT_ELIGIBLE};
    return Scripted{.body = answer_with("ApImg4Ticket", PERSONALIZED_TICKET)};
}

}  // namespace wandrel::testing
