#include "tests/support/program_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "tests/support/child_exit.hpp"

extern char** environ;

namespace wandrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads both pipes until the program closes them or `until` passes.
void read_both(int out_fd, int err_fd, ProgramRun& run,
               std::chrono::steady_clock::time_point until) {
    pollfd fds[] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[] = {&run.out, &run.err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < until) {
        if (::poll(fds, 2, 50) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

Spawned spawn_piped(const std::string& exe, std::vector<std::string> args,
                    const std::optional<fs::path>& data_home,
                    const std::vector<std::string>& changes, bool one_pipe) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv(*e);
        if (!data_home || (!kv.starts_with("DISPLAY=") && !kv.starts_with("WAYLAND_DISPLAY=") &&
                           !kv.starts_with("XDG_DATA_HOME=")))
            env.push_back(kv);
    }
    if (data_home)
        env.push_back("XDG_DATA_HOME=" + data_home->string());
    env.insert(env.end(), changes.begin(), changes.end());
    std::vector<char*> envp;
    for (auto& kv : env)
        envp.push_back(kv.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2] = {-1, -1}, err[2];
    if (!one_pipe) {
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    }
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, one_pipe ? err[1] : out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    Spawned child;
    EXPECT_EQ(posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!one_pipe)
        ::close(out[1]);
    ::close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

ProgramRun run_program(const std::string& exe, std::vector<std::string> args) {
    static int runs = 0;
    const fs::path data = fs::temp_directory_path() / ("wandrel-run-" + std::to_string(::getpid()) +
                                                       "-" + std::to_string(runs++));
    fs::remove_all(data);
    fs::create_directories(data);
    const Spawned child = spawn_piped(exe, std::move(args), data);
    ProgramRun run;
    const auto until = std::chrono::steady_clock::now() + 10s;
    read_both(child.out, child.err, run, until);
    run.exit = exit_status_within(
        child.pid, std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     until - std::chrono::steady_clock::now())));
    if (run.exit == -1) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
    ::close(child.out);
    ::close(child.err);
    run.data_touched = !fs::is_empty(data);
    fs::remove_all(data);
    return run;
}

void expect_usage_and_nothing_started(const std::string& exe,
                                      const std::vector<std::string>& options) {
    struct Case {
        std::string arg;
        int exit;
        bool usage_on_stderr;
    };
    const Case cases[] = {
        {"--help", 0, false},
        {"-h", 0, false},
        {"--no-such-option", 2, true},
    };
    const std::string name = fs::path(exe).filename().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(name + " " + c.arg);
        const ProgramRun run = run_program(exe, {c.arg});
        EXPECT_EQ(run.exit, c.exit) << "-1: it went on running";
        const std::string& usage = c.usage_on_stderr ? run.err : run.out;
        EXPECT_NE(usage.find("Usage: " + name + " "), std::string::npos) << usage;
        for (const std::string& option : options) {
            EXPECT_NE(usage.find(option), std::string::npos) << option;
        }
        EXPECT_EQ(run.out.find(" running at "), std::string::npos) << run.out;
        EXPECT_FALSE(run.data_touched) << "the data folder was made or written";
    }
}

}  // namespace wandrel::testing
