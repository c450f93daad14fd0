/*
 * Pins the default usbmuxd address and checks that a program of that name on the PATH counts as
 * installed until USBMUXD_SOCKET_ADDRESS names another one.
 */
#include "backend/platform/usbmuxd_address.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/scoped_variable.hpp"
#include "tests/support/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wandrel::platform;

TEST(Usbmuxd, IsLookedForWhereThisSystemKeepsIt) {
    EXPECT_EQ(default_usbmuxd_address(), "UNIX:/var/run/usbmuxd");
    wandrel::test::ScopedVariable path("PATH", std::nullopt),
        address("USBMUXD_SOCKET_ADDRESS", std::nullopt);
    const wandrel::test::ScratchFolder folder("usbmuxd");
    const fs::path program = folder.path() / "usbmuxd";
    std::ofstream(program) << "#!/bin/sh\n";
    // A file made by std::ofstream has no execute bit; owner_all adds it, so that the file can
    // pass for a program.
    fs::permissions(program, fs::perms::owner_all);
    path.set("/nowhere:" + folder.path().string());
    EXPECT_TRUE(usbmuxd_installed()) << "a program on the PATH";
    // Someone else's usbmuxd, named by its address, is not ours to start.
    address.set("127.0.0.1:27015");
    EXPECT_FALSE(usbmuxd_installed());
}

}  // namespace
