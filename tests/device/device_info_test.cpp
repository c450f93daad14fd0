#include "backend/device/device_info.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace wandrel::device;

TEST(VersionText, ComparesPieceByPiece) {
    using V = std::vector<long long>;
    EXPECT_EQ(ver_tuple("17.4.1"), (V{17, 4, 1}));
    EXPECT_EQ(ver_tuple("17.4b.2"), (V{17, 0, 2}));
    EXPECT_EQ(ver_tuple("?"), (V{0}));
    EXPECT_EQ(ver_tuple(""), (V{0}));
    EXPECT_EQ(ver_tuple("1..2"), (V{1, 0, 2}));
    EXPECT_LT(ver_tuple("17"), ver_tuple("17.0"));
    EXPECT_LT(ver_tuple("17.3.9"), ver_tuple("17.4"));
    EXPECT_FALSE(ver_tuple("17.4") < ver_tuple("17.4"));
}

}  // namespace
