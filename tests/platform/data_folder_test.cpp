#include "backend/platform/data_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "backend/platform/environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wandrel::platform;

// Sets a variable, or removes it, for the length of a scope.
class Variable {
  public:
    Variable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* v = std::getenv(name_.c_str()))
            before_ = v;
        if (value)
            set_environment(name_, *value);
        else
            unset_environment(name_);
    }
    ~Variable() {
        if (before_)
            set_environment(name_, *before_);
        else
            unset_environment(name_);
    }

  private:
    std::string name_;
    std::optional<std::string> before_;
};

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
