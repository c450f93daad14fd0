#include "backend/platform/usbmuxd_address.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "backend/platform/environment.hpp"
#include "tests/support/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wandrel::platform;

// Puts a variable back as it was when the test ends.
class KeptVariable {
  public:
    explicit KeptVariable(const char* name) : name_(name) {
        if (const char* v = std::getenv(name))
            was_ = v;
    }
    ~KeptVariable() {
        if (was_)
            set_environment(name_, *was_);
        else
            unset_environment(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> was_;
};

TEST(Usbmuxd, IsLookedForWhereThisSystemKeepsIt) {
    EXPECT_EQ(default_usbmuxd_address(), "UNIX:/var/run/usbmuxd");
    const KeptVariable path("PATH"), address("USBMUXD_SOCKET_ADDRESS");
    const wandrel::test::ScratchFolder folder("usbmuxd");
    const fs::path program = folder.path() / "usbmuxd";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    unset_environment("USBMUXD_SOCKET_ADDRESS");
    set_environment("PATH", "/nowhere:" + folder.path().string());
    EXPECT_TRUE(usbmuxd_installed()) << "a program on the PATH";
    // Someone else's usbmuxd, named by its address, is not ours to start.
    set_environment("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:27015");
    EXPECT_FALSE(usbmuxd_installed());
}

}  // namespace
