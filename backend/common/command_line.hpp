#pragma once

#include <optional>

namespace CLI {
class App;
}

namespace wandrel {

// Reads the command line into `cli`'s options before the program starts
// anything. Gives the status it must end with at once: 0 once it printed the
// usage it was asked for (--help, -h), 2 for a command line it cannot read,
// with the usage and what is wrong on standard error; nothing when it goes on.
std::optional<int> parse_command_line(CLI::App& cli, int argc, char** argv);

}  // namespace wandrel
