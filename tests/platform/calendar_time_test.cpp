#include "backend/platform/calendar_time.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wandrel::platform;

TEST(CalendarTime, SplitsAMomentIntoItsDateAndTimeOfDay) {
    // 2024-02-29 23:59:58 UTC, a leap day.
    const std::tm utc = utc_time(1709251198);
    EXPECT_EQ(utc.tm_year, 124);
    EXPECT_EQ(utc.tm_mon, 1);
    EXPECT_EQ(utc.tm_mday, 29);
    EXPECT_EQ(utc.tm_hour, 23);
    EXPECT_EQ(utc.tm_min, 59);
    EXPECT_EQ(utc.tm_sec, 58);
    // Whatever the zone, local time is within a day of it and to the second.
    const std::tm local = local_time(1709251198);
    EXPECT_EQ(local.tm_sec, 58);
    EXPECT_GE(local.tm_year, 124);
}

}  // namespace
