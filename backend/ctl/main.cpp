// The command line of the running program: each verb one request to its API
// on 127.0.0.1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "backend/ctl/commands.hpp"
#include "backend/ctl/server_link.hpp"

namespace {

constexpr int DEFAULT_PORT = 2864;

}  // namespace

int main(int argc, char** argv) {
    using wandrel::ctl::Exit;
    CLI::App cli{"Drive the running Wandrel from the command line", "wandrelctl"};
    cli.require_subcommand(1);
    // The shared options may come before or after the verb.
    cli.fallthrough();
    int port = DEFAULT_PORT;
    wandrel::ctl::Common common;
    cli.add_option("--port", port, "the port Wandrel serves on")
        ->envname("WANDREL_PORT")
        ->check(CLI::Range(1, 65535));
    cli.add_flag("--json", common.json, "print the API's answer as it is");
    cli.add_option("--phone", common.phone, "the phone to act on (its UDID)")->type_name("UDID");

    std::string connect_udid, where, speed;
    wandrel::ctl::RouteRequest route;
    auto* status = cli.add_subcommand("status", "the phone, the mode, the position and the speed");
    auto* phones = cli.add_subcommand("phones", "the phones attached, one a line");
    auto* setup = cli.add_subcommand("setup", "what the phone still needs (exit 0: ready)");
    auto* connect = cli.add_subcommand("connect", "open the location session to a phone");
    connect->add_option("udid", connect_udid, "the phone (the only one attached by default)");
    auto* disconnect =
        cli.add_subcommand("disconnect", "stop, clear the position, close the session");
    auto* restore = cli.add_subcommand("restore", "give the phone its real position back");
    auto* teleport = cli.add_subcommand("teleport", "jump to LAT,LON or a place by name");
    teleport->add_option("where", where, "LAT,LON or a place name")->required();
    auto* route_verb = cli.add_subcommand("route", "play a route through the stops");
    route_verb->add_option("stops", route.stops, "each LAT,LON or a place name")
        ->required()
        ->expected(2, -1);
    route_verb->add_option("--speed", route.speed, "km/h, or walk, jog, cycle, drive, fast");
    route_verb->add_option("--roads", route.roads, "follow roads for this traveller")
        ->check(CLI::IsMember({"foot", "bike", "car"}));
    route_verb->add_flag("--loop", route.loop, "there and back until stopped");
    route_verb->add_option("--wait", route.wait, "seconds at each stop, or a range S-S");
    route_verb->add_option("--pace", route.pace, "the speed drifts within ± this share (0 to 0.3)");
    auto* pause = cli.add_subcommand("pause", "hold the route or the joystick");
    auto* resume = cli.add_subcommand("resume", "go on after a pause");
    auto* stop = cli.add_subcommand("stop", "stop moving; the phone keeps its last position");
    auto* speed_verb = cli.add_subcommand("speed", "set the speed");
    speed_verb->add_option("speed", speed, "km/h, or walk, jog, cycle, drive, fast")->required();
    auto* watch = cli.add_subcommand("watch", "print each live state as one JSON line");

    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s\nRun wandrelctl --help for the verbs.\n", e.what());
        return Exit::usage;
    }

    const wandrel::ctl::ServerLink link(static_cast<unsigned short>(port));
    wandrel::ctl::Commands commands(link, common);
    try {
        if (*status)
            return commands.status();
        if (*phones)
            return commands.phones();
        if (*setup)
            return commands.setup();
        if (*connect)
            return commands.connect(connect_udid);
        if (*disconnect)
            return commands.disconnect();
        if (*restore)
            return commands.restore();
        if (*teleport)
            return commands.teleport(where);
        if (*route_verb)
            return commands.route(route);
        if (*pause)
            return commands.pause(true);
        if (*resume)
            return commands.pause(false);
        if (*stop)
            return commands.stop();
        if (*speed_verb)
            return commands.speed(speed);
        if (*watch)
            return commands.watch();
    } catch (const wandrel::ctl::UsageError& e) {
        std::cerr << e.what() << '\n';
        return Exit::usage;
    } catch (const wandrel::ctl::NotRunning&) {
        std::cerr << "Wandrel is not running on 127.0.0.1:" << port
                  << ". Start it with `wandrel` (the window) or `wandrel-server`.\n";
        return Exit::not_running;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return Exit::failed;
    }
    return Exit::usage;
}
