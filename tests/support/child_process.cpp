#include "tests/support/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_exit.hpp"
#include "tests/support/loopback_ports.hpp"
#include "tests/support/program_run.hpp"

namespace wandrel::testing {

namespace {

// Whatever came within `wait_ms` is added to `into`; false at the end of
// the stream (or with no stream).
bool read_some(int fd, std::string& into, int wait_ms) {
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0)
        return true;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

void drain(int fd, std::string& into, int rounds) {
    for (int i = 0; i < rounds && read_some(fd, into, 10); ++i) {
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& exe, std::vector<std::string> args,
                           ChildStart start) {
    const Spawned child =
        spawn_piped(exe, std::move(args), start.data_home, start.changes, start.one_pipe);
    pid_ = child.pid;
    out_fd_ = child.out;
    err_fd_ = child.err;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (err_fd_ >= 0)
        ::close(err_fd_);
}

int ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    const int status = exit_status_within(pid_, limit);
    exited_ = status != -1;
    return status;
}

int ChildProcess::finish() {
    drain(out_fd_, out_, 3000);
    drain(err_fd_, err_, 3000);
    return wait_exit();
}

std::string ChildProcess::line() {
    for (int i = 0; i < 500 && out_.find('\n') == std::string::npos; ++i)
        if (!read_some(out_fd_, out_, 10))
            break;
    const auto end = out_.find('\n');
    if (end == std::string::npos)
        return {};
    std::string first = out_.substr(0, end);
    out_.erase(0, end + 1);
    return first;
}

const std::string& ChildProcess::err_until(const std::string& text, std::size_t from) {
    for (int i = 0; i < 500 && err_.find(text, from) == std::string::npos; ++i)
        if (!read_some(err_fd_, err_, 10))
            break;
    return err_;
}

std::string ChildProcess::rest_of_err(std::chrono::milliseconds limit) {
    const std::size_t from = err_.size();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && read_some(err_fd_, err_, 100)) {
    }
    return err_.substr(from);
}

unsigned short ChildProcess::listening_port() {
    for (int i = 0; i < 500; ++i) {
        if (const auto port = listening_port_in(err_))
            return *port;
        if (!read_some(err_fd_, err_, 10))
            break;
    }
    return 0;
}

void ChildProcess::signal(int sig) {
    ::kill(pid_, sig);
}

}  // namespace wandrel::testing
