// The tunnel tests run in a network namespace of their own, entered before
// any thread exists, so their TUN devices and servers touch nothing else.
#include <gtest/gtest.h>

#include "tests/device/private_network.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wandrel::testing::enter_private_network();
    return RUN_ALL_TESTS();
}
