#include "backend/common/command_line.hpp"

#include <cstdio>

#include <CLI/CLI.hpp>

namespace wandrel {

namespace {

// The status of a command line that cannot be read, as the shells' tools use.
constexpr int USAGE_ERROR = 2;

}  // namespace

std::optional<int> parse_command_line(CLI::App& cli, int argc, char** argv) {
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fputs(cli.help().c_str(), stderr);
        std::fprintf(stderr, "%s\n", e.what());
        return USAGE_ERROR;
    }
    return std::nullopt;
}

}  // namespace wandrel
