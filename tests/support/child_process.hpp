#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wandrel::testing {

// How a child is started: as spawn_piped starts it; with `one_pipe`, its
// standard output goes where its standard error goes, in the order written.
struct ChildStart {
    std::optional<std::filesystem::path> data_home;
    std::vector<std::string> changes;
    bool one_pipe = false;
};

// A program running as a child process, with what it prints read back on
// demand. Killed at the end unless it has ended by then.
class ChildProcess {
  public:
    ChildProcess(const std::string& exe, std::vector<std::string> args, ChildStart start = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status once it ended within `limit` (128 plus a signal that
    // ended it), or -1 when it still runs.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Both outputs to their end, then the exit status (-1 past a few seconds).
    int finish();
    // The next line of standard output, without its end ("" past a few
    // seconds).
    std::string line();
    // Standard error as read so far, read on until `text` appears after
    // `from` (what came within a few seconds when it does not).
    const std::string& err_until(const std::string& text, std::size_t from = 0);
    // What it writes on standard error from now until it closes it, or for at
    // most `limit`: helper processes of its own may hold it open.
    std::string rest_of_err(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The port a server started with --port 0 says it serves on; 0 when it
    // never says.
    unsigned short listening_port();

    void signal(int sig);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    bool exited_ = false;
};

}  // namespace wandrel::testing
