#include "backend/platform/interrupt_latch.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using wandrel::platform::InterruptLatch;

volatile std::sig_atomic_t earlier_handler_ran = 0;

extern "C" void earlier_handler(int) {
    earlier_handler_ran = 1;
}

// Ctrl+C while a latch lives is noted, not acted on; afterwards it reaches
// what handled it before.
TEST(InterruptLatch, NotesCtrlCWhileItLivesAndThenGivesItBack) {
    const auto before = std::signal(SIGINT, earlier_handler);
    {
        const InterruptLatch inactive(false);
        EXPECT_FALSE(inactive.asked());
    }
    {
        const InterruptLatch latch(true);
        EXPECT_FALSE(latch.asked());
        std::raise(SIGINT);
        EXPECT_TRUE(latch.asked());
        EXPECT_EQ(earlier_handler_ran, 0);
    }
    std::raise(SIGINT);
    EXPECT_EQ(earlier_handler_ran, 1);
    std::signal(SIGINT, before);
}

}  // namespace
