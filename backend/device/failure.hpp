#pragma once

#include <stdexcept>
#include <string>

namespace wandrel::device {

// A failure with a kind name beside its text; the advice shown to the user
// (`friendly`) reads both.
class Failure : public std::runtime_error {
  public:
    Failure(std::string kind, const std::string& text)
        : std::runtime_error(text), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }

  private:
    std::string kind_;
};

// The kind of every failure the bridge raises itself.
inline Failure bridge_failure(const std::string& text) {
    return Failure("RuntimeError", text);
}

// The common base of every failure of the device library: the bridge tells a
// lost phone from other trouble by it.
class DeviceError : public Failure {
  public:
    using Failure::Failure;
    explicit DeviceError(const std::string& text) : Failure("DeviceError", text) {}
};

// Kind names the advice table recognises.
namespace kinds {
inline constexpr const char* password_required = "PasswordRequiredError";
inline constexpr const char* not_trusted = "NotTrustedError";
inline constexpr const char* developer_mode = "DeveloperModeError";
inline constexpr const char* no_device = "NoDeviceConnectedError";
inline constexpr const char* already_active = "AlreadyActiveError";
inline constexpr const char* not_supported = "NotSupportedError";
}  // namespace kinds

// A developer disk image is mounted already: no failure for the openings.
class AlreadyMountedError : public DeviceError {
  public:
    explicit AlreadyMountedError(const std::string& text)
        : DeviceError("AlreadyMountedError", text) {}
};

}  // namespace wandrel::device
