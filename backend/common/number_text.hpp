#pragma once

#include <string>

namespace wandrel {

// The text of a number as the program writes it everywhere (JSON, files,
// URLs, the phone): the fewest significant digits that read back to the
// same double, in plain notation for decimal exponents from -4 to 15 and in
// exponent notation otherwise, with ".0" on a whole plain value
// (48.8584, 2.0, 1e-05, 1e+16).
std::string shortest_text(double value);
void append_shortest(std::string& out, double value);

// Fixed-point text with `decimals` digits after the point, correctly rounded.
std::string fixed_text(double value, int decimals);

}  // namespace wandrel
