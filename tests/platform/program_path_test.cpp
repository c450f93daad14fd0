#include "backend/platform/program_path.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(ProgramPath, IsTheRunningProgramsOwnFile) {
    const fs::path path = wandrel::platform::program_path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(fs::equivalent(path, fs::path(WANDREL_PLATFORM_TESTS_EXE))) << path;
    EXPECT_EQ(path, fs::canonical(path)) << "links resolved";
}

}  // namespace
