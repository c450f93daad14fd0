#pragma once

#include <cstdint>
#include <random>

namespace wandrel::motion {

// Radius of the sphere every distance and bearing is computed on.
inline constexpr double EARTH_R = 6371000.0;

// Latitude first, decimal degrees. A longitude reached by moving is never
// wrapped back into [-180, 180].
struct Coord {
    double lat = 0.0;
    double lon = 0.0;
    friend bool operator==(const Coord&, const Coord&) = default;
};

using Rng = std::mt19937_64;
// Largest seed a user may give the draws: any unsigned 32-bit number.
inline constexpr std::uint64_t MAX_SEED = 0xFFFFFFFF;

// The one generator of the process, seeded from the system's entropy source
// the first time it is used. Only touched from the event loop.
Rng& process_rng();

double haversine(Coord a, Coord b);
double bearing(Coord a, Coord b);
Coord destination(Coord p, double brg_deg, double dist_m);

inline constexpr double DEFAULT_JITTER_M = 1.2;

// A point at most `metres` from `p`: a uniform bearing, then a distance
// uniform along the radius (so offsets cluster near `p`). A radius of zero or
// less returns `p` and draws nothing.
Coord jitter(Coord p, double metres = DEFAULT_JITTER_M);
Coord jitter(Coord p, double metres, Rng& rng);

}  // namespace wandrel::motion
