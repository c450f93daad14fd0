#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace wandrel::device {

// What went wrong, as far as anything above the device layer tells failures
// apart; the advice the user reads (`friendly`) is chosen by it.
enum class FailureKind {
    bridge,               // the bridge's own refusal ("RuntimeError")
    device,               // any other trouble of the phone or its library ("DeviceError")
    password_required,    // the phone is locked with its passcode
    not_trusted,          // the phone does not trust this computer (yet)
    developer_mode,       // Developer Mode is off
    no_device,            // no such phone is attached
    already_active,       // another program holds the phone's tunnel
    already_mounted,      // a developer disk image is mounted already
    disk_image_missing,   // no developer disk image here fits the phone
    instruments_missing,  // the phone does not list its developer instruments
    lockdown,             // a lockdown refusal with no kind of its own
};

// The kind as advice without a text of its own names it: "DeviceError",
// "NotTrustedError", "DiskImageMissing".
std::string_view kind_name(FailureKind kind);

// The kind a failure named `name` with the text `text` is: the first of the
// kinds with advice whose name `name` holds or whose words `text` holds, else
// `otherwise`. A phone's refusal tells its kind in its words as often as by a
// code ("the device is password protected").
FailureKind told_kind(std::string_view name, std::string_view text, FailureKind otherwise);

// A failure of the device layer; its kind is decided here, where it is made,
// from the kind it is made with and the words of its text.
class Failure : public std::runtime_error {
  public:
    Failure(FailureKind kind, const std::string& text);
    FailureKind kind() const noexcept { return kind_; }

  private:
    FailureKind kind_;
};

// The kind of every failure the bridge raises itself.
inline Failure bridge_failure(const std::string& text) {
    return Failure(FailureKind::bridge, text);
}

// The common base of every failure of the device library: the bridge tells a
// lost phone from other trouble by it.
class DeviceError : public Failure {
  public:
    using Failure::Failure;
    explicit DeviceError(const std::string& text) : Failure(FailureKind::device, text) {}
};

// A developer disk image is mounted already: no failure for the openings.
class AlreadyMountedError : public DeviceError {
  public:
    explicit AlreadyMountedError(const std::string& text)
        : DeviceError(FailureKind::already_mounted, text) {}
};

}  // namespace wandrel::device
