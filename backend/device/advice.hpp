#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace wandrel::device {

// What the user reads when no phone is attached.
inline constexpr const char* NO_IPHONE =
    "No iPhone found. Plug it in with a data cable and unlock it.";

// The advice the user reads for a failure: by its kind, or, for a kind
// without advice, its kind's name and text.
std::string friendly(const std::exception& failure);
// The advice for a failure known by a name and text only.
std::string friendly(std::string_view name, std::string_view text);

// What the refusal for iOS 17.0 to 17.3 tells the user to do instead.
std::string admin_tunnel_refusal(std::string_view ios);

}  // namespace wandrel::device
