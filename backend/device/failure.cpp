#include "backend/device/failure.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace wandrel::device {

namespace {

// The kinds that have advice of their own, in the order a failure is
// checked against them, and the words that tell each in a text.
struct Told {
    FailureKind kind;
    std::string_view words;  // lower case; none: told only by its name
};
constexpr std::array<Told, 5> TOLD{{
    {FailureKind::password_required, "password"},
    {FailureKind::not_trusted, "trust"},
    {FailureKind::developer_mode, "developer mode"},
    {FailureKind::no_device, ""},
    {FailureKind::already_active, "already active"},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "NotTrustedError" -> "NotTrusted": a name that holds it is of that kind.
std::string_view stem(FailureKind kind) {
    std::string_view name = kind_name(kind);
    if (name.ends_with("Error"))
        name.remove_suffix(5);
    return name;
}

}  // namespace

std::string_view kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::bridge:
            return "RuntimeError";
        case FailureKind::device:
            return "DeviceError";
        case FailureKind::password_required:
            return "PasswordRequiredError";
        case FailureKind::not_trusted:
            return "NotTrustedError";
        case FailureKind::developer_mode:
            return "DeveloperModeError";
        case FailureKind::no_device:
            return "NoDeviceConnectedError";
        case FailureKind::already_active:
            return "AlreadyActiveError";
        case FailureKind::already_mounted:
            return "AlreadyMountedError";
        case FailureKind::disk_image_missing:
            return "DiskImageMissing";
        case FailureKind::instruments_missing:
            return "InstrumentsMissingError";
        case FailureKind::lockdown:
            return "LockdownError";
    }
    return "DeviceError";
}

FailureKind told_kind(std::string_view name, std::string_view text, FailureKind otherwise) {
    // A failure without a text is told by its name alone.
    const std::string low = lower(text.empty() ? name : text);
    for (const Told& told : TOLD) {
        if (name.find(stem(told.kind)) != std::string_view::npos ||
            (!told.words.empty() && low.find(told.words) != std::string::npos))
            return told.kind;
    }
    return otherwise;
}

Failure::Failure(FailureKind kind, const std::string& text)
    : std::runtime_error(text), kind_(told_kind(kind_name(kind), text, kind)) {}

}  // namespace wandrel::device
