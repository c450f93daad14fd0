/*
 * Checks the distance, bearing, destination and jitter functions against known values and against
 * each other. Distances and bearings are first pinned to fixed cases, then used to measure what
 * destination and jitter return. The random tests pass in seeded generators, except the last,
 * which relies on the defaults.
 */
#include "backend/motion/geodesy.hpp"

#include <gtest/gtest.h>

namespace {

using wandrel::motion::bearing;
using wandrel::motion::Coord;
using wandrel::motion::destination;
using wandrel::motion::haversine;
using wandrel::motion::jitter;
using wandrel::motion::Rng;

TEST(Haversine, KnownDistancesAndSymmetry) {
    struct Case {
        Coord a, b;
        double metres;
    };
    // The values belong to a sphere of radius 6,371,000 m: one degree is 6371000 * pi / 180 =
    // 111194.93 m.
    const Case cases[] = {
        {{0, 0}, {0, 0}, 0.0},
        {{48.8566, 2.3522}, {48.8566, 2.3522}, 0.0},
        {{0, 0}, {0, 1}, 111194.93},
        {{0, 0}, {1, 0}, 111194.93},
        {{0, 0}, {0, 180}, 20015086.80},  // half the circumference
        {{51.5007, -0.1246}, {40.6892, -74.0445}, 5574840.0},
    };
    for (const auto& c : cases) {
        // The long city pair is given only roughly, so distances above 1000 km may be off by a
        // kilometre; the others must fit to 5 mm.
        const double tolerance = c.metres > 1e6 ? 1000.0 : 0.005;
        EXPECT_NEAR(haversine(c.a, c.b), c.metres, tolerance) << c.a.lat << "," << c.a.lon;
        EXPECT_DOUBLE_EQ(haversine(c.a, c.b), haversine(c.b, c.a));
        EXPECT_GE(haversine(c.a, c.b), 0.0);
    }
}

// At opposite points rounding can push the term under the root or arcsine just past 1, where the
// result would be NaN.
TEST(Haversine, AntipodalPointsDoNotTurnIntoNaN) {
    const double d = haversine({45.0, 10.0}, {-45.0, -170.0});
    EXPECT_FALSE(std::isnan(d));
    EXPECT_NEAR(d, 20015086.80, 1.0);
}

TEST(Bearing, CardinalDirectionsStayInRange) {
    struct Case {
        Coord to;
        double degrees;
    };
    // West must come out as 270, not -90, and two equal points give 0.
    const Case cases[] = {
        {{0, 1}, 90}, {{1, 0}, 0}, {{0, -1}, 270}, {{-1, 0}, 180}, {{0, 0}, 0},
    };
    for (const auto& c : cases) {
        const double b = bearing({0, 0}, c.to);
        EXPECT_NEAR(b, c.degrees, 1e-9) << c.to.lat << "," << c.to.lon;
        EXPECT_GE(b, 0.0);
        EXPECT_LT(b, 360.0);
    }
}

TEST(Destination, CrossesTheAntimeridianWithoutWrapping) {
    // 100 m on the equator is about 0.0009 degrees, so the longitude passes 180 and must stay
    // there instead of jumping to -180.
    const Coord p = destination({0, 179.9999}, 90, 100);
    EXPECT_NEAR(p.lon, 180.0008, 1e-4);
    EXPECT_NEAR(p.lat, 0.0, 1e-9);
}

TEST(Destination, ZeroDistanceGivesTheStartBack) {
    for (Coord p : {Coord{0, 0}, Coord{51.5, -0.12}, Coord{-33.9, 151.2}, Coord{89.9, 179.9}}) {
        for (double brg : {0.0, 45.0, 90.0, 181.0, 359.9}) {
            const Coord q = destination(p, brg, 0);
            EXPECT_NEAR(q.lat, p.lat, 1e-12);
            EXPECT_NEAR(q.lon, p.lon, 1e-12);
        }
    }
}

TEST(Destination, AgreesWithDistanceAndBearing) {
    const Coord start{52.52, 13.405};
    for (double brg : {10.0, 100.0, 200.0, 300.0}) {
        const Coord end = destination(start, brg, 2500.0);
        EXPECT_NEAR(haversine(start, end), 2500.0, 1e-6);
        EXPECT_NEAR(bearing(start, end), brg, 1e-6);
    }
}

TEST(Jitter, NonPositiveRadiusReturnsThePointAndDrawsNothing) {
    const Coord p{12.34, 56.78};
    // Both generators start from the same seed, so their next numbers agree only if jitter took
    // none from the first.
    Rng rng(7), untouched(7);
    for (double radius : {0.0, -1.0}) {
        EXPECT_EQ(jitter(p, radius, rng), p);
    }
    EXPECT_EQ(rng(), untouched()) << "a draw was made";
}

TEST(Jitter, StaysWithinItsRadiusAndClustersNearTheCentre) {
    const Coord p{-23.5505, -46.6333};
    const double radius = 1.2;
    Rng rng(1234);
    int inner_half = 0;
    // With 20000 draws the share scatters by about 0.0035, far less than the 0.03 allowed below.
    const int draws = 20000;
    for (int i = 0; i < draws; ++i) {
        const double d = haversine(p, jitter(p, radius, rng));
        ASSERT_LE(d, radius + 1e-9);
        if (d < radius / 2)
            ++inner_half;
    }
    // Uniform along the radius puts half the points in the inner half of the
    // radius; spreading them over the disc's area would put a quarter there.
    EXPECT_NEAR(static_cast<double>(inner_half) / draws, 0.5, 0.03);
}

TEST(Jitter, DefaultRadiusIsOnePointTwoMetres) {
    const Coord p{1, 1};
    for (int i = 0; i < 1000; ++i)
        ASSERT_LE(haversine(p, jitter(p)), 1.2 + 1e-9);
}

}  // namespace
