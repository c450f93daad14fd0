#include "backend/device/advice.hpp"

#include <optional>

#include "backend/device/failure.hpp"

namespace wandrel::device {

namespace {

std::optional<std::string> advice_for(FailureKind kind) {
    switch (kind) {
        case FailureKind::password_required:
            return "Unlock the iPhone and try again.";
        case FailureKind::not_trusted:
            return "Tap 'Trust' on the iPhone, enter its passcode, then retry.";
        case FailureKind::developer_mode:
            return "Turn on Developer Mode on the iPhone: Settings → Privacy & Security → "
                   "Developer Mode, then reboot.";
        case FailureKind::no_device:
            return NO_IPHONE;
        case FailureKind::already_active:
            return "A tunnel is already open — disconnect first.";
        default:
            return std::nullopt;
    }
}

std::string advised(FailureKind kind, std::string_view name, std::string_view text) {
    if (auto advice = advice_for(kind))
        return std::move(*advice);
    return std::string(name) + ": " + std::string(text.empty() ? name : text);
}

}  // namespace

std::string friendly(std::string_view name, std::string_view text) {
    return advised(told_kind(name, text, FailureKind::device), name, text);
}

std::string friendly(const std::exception& failure) {
    if (const auto* f = dynamic_cast<const Failure*>(&failure))
        return advised(f->kind(), kind_name(f->kind()), f->what());
    return friendly("Error", failure.what());
}

std::string admin_tunnel_refusal(std::string_view ios) {
    // Nothing of ours opens the administrator-rights tunnel these versions
    // need, so the way out offered is the update, or the demo meanwhile.
    return "iOS " + std::string(ios) +
           " needs an admin-rights tunnel (iOS 17.0–17.3). Update the phone to 17.4 or newer, or "
           "run `make demo` to try Wandrel without the phone — see README.";
}

}  // namespace wandrel::device
