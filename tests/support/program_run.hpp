#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wandrel::testing {

// A process started with its standard output and error each on a pipe of
// its own, in this process's environment; with `data_home`, without a display
// and with XDG_DATA_HOME there, `changes` added. With `one_pipe` both go on
// `err`, and `out` is -1.
struct Spawned {
    pid_t pid = -1;
    int out = -1, err = -1;
};
Spawned spawn_piped(const std::string& exe, std::vector<std::string> args,
                    const std::optional<std::filesystem::path>& data_home = std::nullopt,
                    const std::vector<std::string>& changes = {}, bool one_pipe = false);

// A program run to its end as a process of its own, without a display and
// with a data folder of its own (XDG_DATA_HOME an empty temporary folder).
struct ProgramRun {
    int exit = -1;  // -1: still running after a few seconds, and killed then
    std::string out, err;
    bool data_touched = false;  // anything was put in its data folder
};
ProgramRun run_program(const std::string& exe, std::vector<std::string> args);

// The usage asked for (--help, -h) and an option the program does not know:
// each prints the usage, naming `options` among others, and ends at once
// (0, or 2 for the unknown option) with nothing started.
void expect_usage_and_nothing_started(const std::string& exe,
                                      const std::vector<std::string>& options);

}  // namespace wandrel::testing
