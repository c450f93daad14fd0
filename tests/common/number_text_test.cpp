#include "backend/common/number_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>

namespace {

using wandrel::shortest_text;

TEST(ShortestText, MatchesTheRoundTripForms) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {48.8584, "48.8584"},
        {2.2945, "2.2945"},
        {-0.1246, "-0.1246"},
        {48.0, "48.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.25e100, "1.25e+100"},
        {-179.99999999999997, "-179.99999999999997"},
        {1.0 / 3, "0.3333333333333333"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortest_text(c.value), c.text);
}

TEST(ShortestText, ReadsBackToTheSameDouble) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> coordinate(-180, 180);
    for (int i = 0; i < 20000; ++i) {
        const double v = coordinate(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
        const std::string text = shortest_text(v);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

}  // namespace
