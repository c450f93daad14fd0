#include "backend/device/failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace wandrel::device;

// The kind is decided once, where the failure is made: by the kind it is
// made with, unless its words tell a kind with advice that comes first.
TEST(DeviceFailure, TakesItsKindFromItsMakingAndItsWords) {
    struct Case {
        FailureKind made;
        std::string text;
        FailureKind kind;
    };
    const Case cases[] = {
        {FailureKind::device, "The connection to the phone was lost.", FailureKind::device},
        {FailureKind::device, "The phone did not show Developer Mode: off",
         FailureKind::developer_mode},
        {FailureKind::bridge, "Phone isn't paired yet. Unlock it, tap Trust, then retry.",
         FailureKind::not_trusted},
        {FailureKind::device, "Tunnel ALREADY ACTIVE", FailureKind::already_active},
        {FailureKind::not_trusted, "The user denied pairing on the phone.",
         FailureKind::not_trusted},
        // The passcode comes before trust, whatever the failure was made as.
        {FailureKind::not_trusted, "It wants the password first", FailureKind::password_required},
        {FailureKind::disk_image_missing, "No developer disk image for iOS 16.7.",
         FailureKind::disk_image_missing},
        {FailureKind::no_device, "", FailureKind::no_device},
        {FailureKind::device, "", FailureKind::device},
        // No words tell a lost phone: only its making does.
        {FailureKind::device, "no device connected", FailureKind::device},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Failure(c.made, c.text).kind(), c.kind) << c.text;
    EXPECT_EQ(DeviceError("gone").kind(), FailureKind::device);
    EXPECT_EQ(bridge_failure("Not connected to a phone.").kind(), FailureKind::bridge);
    EXPECT_EQ(AlreadyMountedError("mounted").kind(), FailureKind::already_mounted);
    EXPECT_STREQ(DeviceError(FailureKind::not_trusted, "as it was").what(), "as it was");
}

}  // namespace
