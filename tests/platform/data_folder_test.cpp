#include "backend/platform/data_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/scoped_variable.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wandrel::platform;

using Variable = wandrel::test::ScopedVariable;

// Tests give each server a folder of its own through XDG_DATA_HOME: it must
// win over the system's own place.
TEST(DataFolder, IsXdgDataHomeWheneverItIsSet) {
    const Variable xdg("XDG_DATA_HOME", "/tmp/wandrel-xdg");
    const Variable appdata("APPDATA", "/tmp/wandrel-appdata");
    EXPECT_EQ(user_data_base(), fs::path("/tmp/wandrel-xdg"));
}

TEST(DataFolder, IsTheUsersOwnPlaceWithoutXdgDataHome) {
    const Variable xdg("XDG_DATA_HOME", std::nullopt);
    const Variable home("HOME", "/tmp/wandrel-home");
    const Variable appdata("APPDATA", "/tmp/wandrel-appdata");
    const fs::path base = user_data_base();
    EXPECT_TRUE(base == fs::path("/tmp/wandrel-home/.local/share") ||
                base == fs::path("/tmp/wandrel-home/Library/Application Support") ||
                base == fs::path("/tmp/wandrel-appdata"))
        << base;
}

}  // namespace
