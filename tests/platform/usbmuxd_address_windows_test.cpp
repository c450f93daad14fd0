#include "backend/platform/usbmuxd_address.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/scoped_variable.hpp"
#include "tests/support/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wandrel::platform;

// On Windows usbmuxd's part is played by Apple Mobile Device Service, on its
// TCP port: a program called usbmuxd is nothing the user could start for it.
TEST(Usbmuxd, IsAppleMobileDeviceServiceOnWindows) {
    EXPECT_EQ(default_usbmuxd_address(), "127.0.0.1:27015");
    wandrel::test::ScopedVariable path("PATH", std::nullopt),
        address("USBMUXD_SOCKET_ADDRESS", std::nullopt);
    const wandrel::test::ScratchFolder folder("usbmuxd");
    std::ofstream(folder.path() / "usbmuxd.exe") << "MZ";
    std::ofstream(folder.path() / "usbmuxd") << "#!/bin/sh\n";
    path.set(folder.path().string());
    EXPECT_FALSE(usbmuxd_installed());
    // Apple's advice, not the Linux package's.
    const std::string advice = USBMUXD_UNREACHABLE;
    EXPECT_NE(advice.find("On Windows install iTunes (or Apple Devices"), std::string::npos)
        << advice;
    EXPECT_NE(advice.find("then plug the phone in and unlock it"), std::string::npos) << advice;
    EXPECT_EQ(advice.find("apt"), std::string::npos) << advice;
}

}  // namespace
