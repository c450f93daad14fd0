#include "backend/platform/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace wandrel::platform;

const char* const NAME = "WANDREL_PLATFORM_TEST_VARIABLE";

std::string value() {
    const char* v = std::getenv(NAME);
    return v ? v : "(unset)";
}

TEST(Environment, SetsKeepsReplacesAndRemovesAVariable) {
    unset_environment(NAME);
    EXPECT_EQ(value(), "(unset)");
    set_environment(NAME, "first", false);
    EXPECT_EQ(value(), "first");
    set_environment(NAME, "second", false);
    EXPECT_EQ(value(), "first") << "a value already there is kept unless replaced";
    set_environment(NAME, "third");
    EXPECT_EQ(value(), "third");
    unset_environment(NAME);
    EXPECT_EQ(value(), "(unset)");
}

}  // namespace
