#include "geodesy.hpp"

#include <cmath>
#include <numbers>

namespace wandrel::motion {
namespace {

constexpr double rad(double deg) {
    return deg * std::numbers::pi / 180.0;
}
constexpr double deg(double rad) {
    return rad * 180.0 / std::numbers::pi;
}

}  // namespace

Rng& process_rng() {
    static Rng rng = [] {
        std::random_device entropy;
        std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
        return Rng(seed);
    }();
    return rng;
}

double haversine(Coord a, Coord b) {
    const double phi1 = rad(a.lat), phi2 = rad(b.lat);
    const double dphi = phi2 - phi1, dlambda = rad(b.lon) - rad(a.lon);
    const double s1 = std::sin(dphi / 2), s2 = std::sin(dlambda / 2);
    const double h = s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2;
    // Rounding can push h a hair past 1 for antipodal points.
    return 2 * EARTH_R * std::asin(std::sqrt(std::min(h, 1.0)));
}

double bearing(Coord a, Coord b) {
    const double phi1 = rad(a.lat), phi2 = rad(b.lat);
    const double dlambda = rad(b.lon) - rad(a.lon);
    const double y = std::sin(dlambda) * std::cos(phi2);
    const double x =
        std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
    double r = std::fmod(deg(std::atan2(y, x)) + 360.0, 360.0);
    if (r < 0)
        r += 360.0;
    // fmod of a value just below 0 plus 360 can round up to exactly 360.
    return r >= 360.0 ? 0.0 : r;
}

Coord destination(Coord p, double brg_deg, double dist_m) {
    const double phi1 = rad(p.lat), lambda1 = rad(p.lon);
    const double theta = rad(brg_deg), delta = dist_m / EARTH_R;
    const double phi2 = std::asin(std::sin(phi1) * std::cos(delta) +
                                  std::cos(phi1) * std::sin(delta) * std::cos(theta));
    const double lambda2 = lambda1 + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(phi1),
                                                std::cos(delta) - std::sin(phi1) * std::sin(phi2));
    return {deg(phi2), deg(lambda2)};
}

Coord jitter(Coord p, double metres) {
    return jitter(p, metres, process_rng());
}

Coord jitter(Coord p, double metres, Rng& rng) {
    if (!(metres > 0))
        return p;
    const double brg = std::uniform_real_distribution<double>(0.0, 360.0)(rng);
    const double dist = std::uniform_real_distribution<double>(0.0, metres)(rng);
    return destination(p, brg, dist);
}

}  // namespace wandrel::motion
