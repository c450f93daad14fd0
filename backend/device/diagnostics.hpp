#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace wandrel::device {

class Bridge;
class DeviceLibrary;

// "sha256:" and the first 12 hex digits of the SHA-256 of `secret`: one
// value always reads the same in a report, and cannot be read back from it.
std::string secret_hash(std::string_view secret);

// `text` with whatever may be secret replaced by a labelled hash: the
// `known` values (the phones' UDIDs) as they stand, then PEM blocks, UDIDs
// and UUIDs, runs of 16 or more hex digits or hex bytes, and base64 blocks.
std::string scrub(std::string_view text, const std::vector<std::string>& known);

// What someone helping with a phone that will not move needs to know, with
// nothing secret in it: the program's version; the phone's model, iOS
// version, chip and board; where each set-up step stands; the bridge's
// status and advice; the debug log of the latest connect attempt; and the
// connections to phones of the last hour, with who closed each.
// Asks the first phone attached (the session's, if one is open).
boost::asio::awaitable<nlohmann::ordered_json> diagnostic_report(DeviceLibrary& library,
                                                                 const Bridge& bridge,
                                                                 std::string version);

}  // namespace wandrel::device
