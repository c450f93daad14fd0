// The command line of the running program: each verb one request to its API
// on 127.0.0.1.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "backend/common/command_line.hpp"
#include "backend/ctl/commands.hpp"
#include "backend/ctl/server_link.hpp"

namespace {

constexpr int DEFAULT_PORT = 2864;

constexpr const char* EXIT_STATUSES =
    "Exit status: 0 done; 1 the action failed, or did nothing (the reason on standard error),\n"
    "or `status` shows a position the phone has not got; 2 a mistake on the command line;\n"
    "3 Wandrel is not running, or went away; 4 the time allowed ran out (--timeout, 10 s a\n"
    "request by default; `wait` 60 s); 130 Ctrl+C.\n";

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
    std::optional<double> timeout_s;
    cli.add_option("--timeout", timeout_s,
                   "give up after this long: each request (10 by default), and --follow or wait "
                   "as a whole (exit status 4)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    cli.footer(EXIT_STATUSES);

    std::string connect_udid, where, speed;
    wandrel::ctl::RouteRequest route;
    wandrel::ctl::PlayRequest play;
    bool follow = false;
    const auto add_follow = [&](CLI::App* verb, const char* until) {
        verb->add_flag("--follow", follow, until);
    };
    const auto add_settings = [](CLI::App* verb, wandrel::ctl::RouteSettings& settings) {
        verb->add_option("--speed", settings.speed, "km/h, or walk, jog, cycle, drive, fast");
        verb->add_option("--roads", settings.roads, "follow roads for this traveller")
            ->check(CLI::IsMember({"foot", "bike", "car"}));
        verb->add_flag("--loop", settings.loop, "there and back until stopped");
        verb->add_option("--wait", settings.wait, "seconds at each stop, or a range S-S");
        verb->add_option("--pace", settings.pace,
                         "the speed drifts within ± this share (0 to 0.3)");
    };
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
    add_follow(teleport, "wait until the phone has the place");
    auto* route_verb = cli.add_subcommand("route", "play a route through the stops");
    route_verb->add_option("stops", route.stops, "each LAT,LON or a place name")
        ->required()
        ->expected(2, -1);
    add_settings(route_verb, route.settings);
    add_follow(route_verb, "show the progress until the route ends (Ctrl+C stops it)");
    auto* play_verb = cli.add_subcommand("play", "play a GPX or KML file: its track, or its stops");
    play_verb->add_option("file", play.file, "the GPX or KML file")->required();
    add_settings(play_verb, play.settings);
    play_verb->add_option("--scale", play.scale,
                          "a timed track this many times faster than recorded (0.5 to 10)");
    add_follow(play_verb, "show the progress until the route ends (Ctrl+C stops it)");
    auto* pause = cli.add_subcommand("pause", "hold the route or the joystick");
    auto* resume = cli.add_subcommand("resume", "go on after a pause");
    auto* stop = cli.add_subcommand("stop", "stop moving; the phone keeps its last position");
    auto* speed_verb = cli.add_subcommand("speed", "set the speed");
    speed_verb->add_option("speed", speed, "km/h, or walk, jog, cycle, drive, fast")->required();
    auto* watch = cli.add_subcommand("watch", "print each live state as one JSON line");
    bool wait_connected = false;
    auto* wait_verb = cli.add_subcommand(
        "wait", "until Wandrel answers; with --connected or --phone, until the phone is connected");
    wait_verb->add_flag("--connected", wait_connected, "until the current phone is connected");
    std::string leader;
    bool follow_stop = false;
    auto* follow_verb = cli.add_subcommand("follow", "the phone follows another one's moves");
    auto* leader_option =
        follow_verb->add_option("leader", leader, "the phone to follow (its UDID)");
    auto* stop_option = follow_verb->add_flag("--stop", follow_stop, "follow no other phone");
    leader_option->excludes(stop_option);
    follow_verb->require_option(1);

    if (const auto status = wandrel::parse_command_line(cli, argc, argv))
        return *status;

    const wandrel::ctl::ServerLink link(
        static_cast<unsigned short>(port),
        wandrel::ctl::limits_of(timeout_s, wandrel::ctl::Clock::now(), wait_verb->parsed()));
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
            return commands.teleport(where, follow);
        if (*route_verb)
            return commands.route(route, follow);
        if (*play_verb)
            return commands.play(play, follow);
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
        if (*wait_verb)
            return commands.wait(wait_connected || !common.phone.empty());
        if (*follow_verb)
            return commands.follow(follow_stop ? std::nullopt : std::optional(leader));
    } catch (const wandrel::ctl::UsageError& e) {
        std::cerr << e.what() << '\n';
        return Exit::usage;
    } catch (const wandrel::ctl::NotRunning&) {
        std::cerr << "Wandrel is not running on 127.0.0.1:" << port
                  << ". Start it with `wandrel` (the window) or `wandrel-server`.\n";
        return Exit::not_running;
    } catch (const wandrel::ctl::ServerGone& e) {
        std::cerr << e.what() << '\n';
        return Exit::not_running;
    } catch (const wandrel::ctl::OutOfTime& e) {
        std::cerr << e.what() << '\n';
        return Exit::out_of_time;
    } catch (const std::exception& e) {
        std::cerr << wandrel::ctl::without_kind(e.what()) << '\n';
        return Exit::failed;
    }
    return Exit::usage;
}
