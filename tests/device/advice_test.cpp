#include "backend/device/advice.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "backend/device/failure.hpp"

namespace {

using namespace wandrel::device;

TEST(FriendlyText, FirstMatchingRowWins) {
    struct Case {
        std::string kind, text, advice;
    };
    const Case cases[] = {
        {"PasswordRequiredError", "", "Unlock the iPhone and try again."},
        {"DeviceError", "Password protected", "Unlock the iPhone and try again."},
        {"NotTrustedError", "x", "Tap 'Trust' on the iPhone, enter its passcode, then retry."},
        {"RuntimeError", "Please TRUST me",
         "Tap 'Trust' on the iPhone, enter its passcode, then retry."},
        {"DeveloperModeError", "",
         "Turn on Developer Mode on the iPhone: Settings → Privacy & "
         "Security → Developer Mode, then reboot."},
        {"DeviceError", "Developer Mode is off",
         "Turn on Developer Mode on the iPhone: Settings → "
         "Privacy & Security → Developer Mode, then reboot."},
        {"NoDeviceConnectedError", "",
         "No iPhone found. Plug it in with a data cable and unlock it."},
        {"DeviceError", "nodeviceconnected", "DeviceError: nodeviceconnected"},
        {"AlreadyActiveError", "", "A tunnel is already open — disconnect first."},
        {"DeviceError", "tunnel already active", "A tunnel is already open — disconnect first."},
        {"PasswordRequiredNotTrusted", "", "Unlock the iPhone and try again."},
        {"DeviceError", "", "DeviceError: DeviceError"},
        {"RuntimeError", "boom", "RuntimeError: boom"},
        {"passwordRequired", "locked", "passwordRequired: locked"},  // names are case-sensitive
    };
    for (const auto& c : cases)
        EXPECT_EQ(friendly(c.kind, c.text), c.advice) << c.kind << "/" << c.text;
    EXPECT_EQ(friendly(Failure(FailureKind::not_trusted, "")), cases[2].advice);
}

// A failure's kind chooses its advice; a kind with none shows its name
// before the text.
TEST(FriendlyText, KindsWithoutAdviceShowTheirNames) {
    struct Case {
        std::string what;
        std::exception_ptr failure;
        std::string advice;
    };
    const Case cases[] = {
        {"the bridge's refusal", std::make_exception_ptr(bridge_failure("boom")),
         "RuntimeError: boom"},
        {"the library's trouble", std::make_exception_ptr(DeviceError("gone")),
         "DeviceError: gone"},
        {"no disk image",
         std::make_exception_ptr(DeviceError(FailureKind::disk_image_missing, "No image here.")),
         "DiskImageMissing: No image here."},
        {"no instruments",
         std::make_exception_ptr(DeviceError(FailureKind::instruments_missing, "Not listed.")),
         "InstrumentsMissingError: Not listed."},
        {"a lockdown code", std::make_exception_ptr(DeviceError(FailureKind::lockdown, "Error 7.")),
         "LockdownError: Error 7."},
        {"no phone, in any words",
         std::make_exception_ptr(DeviceError(FailureKind::no_device, "usbmuxd lists none")),
         "No iPhone found. Plug it in with a data cable and unlock it."},
        {"not one of ours", std::make_exception_ptr(std::runtime_error("socket closed")),
         "Error: socket closed"},
        {"not one of ours, in a kind's words",
         std::make_exception_ptr(std::runtime_error("trust this computer")),
         "Tap 'Trust' on the iPhone, enter its passcode, then retry."},
    };
    for (const Case& c : cases) {
        try {
            std::rethrow_exception(c.failure);
        } catch (const std::exception& e) {
            EXPECT_EQ(friendly(e), c.advice) << c.what;
        }
    }
}

}  // namespace
