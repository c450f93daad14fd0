#pragma once

// What the benchmark programs share: servers in processes of their own,
// their memory, and the table of figures beside their targets.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "backend/motion/geodesy.hpp"

namespace wandrel::bench {

unsigned short free_port();

// One kept-alive HTTP/1.1 connection to the loopback port; blocking.
class HttpConnection {
  public:
    explicit HttpConnection(unsigned short port);
    ~HttpConnection();
    // The answer's status, or 0 when the connection failed (it is then
    // opened again on the next request).
    unsigned request(const std::string& method, const std::string& target,
                     const std::string& body = "", std::string* answer = nullptr);

  private:
    struct Stream;
    unsigned short port_;
    std::unique_ptr<Stream> stream_;
};

// Whether GET /api/state answers 200 on the loopback port.
bool state_ok(unsigned short port);
// Waits up to about four seconds for the server to answer.
void wait_up(unsigned short port);
// Starts a program with its output thrown away.
pid_t spawn(std::vector<std::string> args);
void end_child(pid_t pid);
// Whether the child is still running (not exited, not killed).
bool alive(pid_t pid);
double rss_mb(pid_t pid);

// A route of `points` points a few metres apart.
std::vector<motion::Coord> long_route(std::size_t points);
// The demo server in a forked child (its data folder from the environment),
// playing a looping route of `route_points` points when that is not zero.
// Fork before starting threads.
pid_t fork_server(unsigned short port, std::size_t route_points);

// A route tick is TICK plus the demo setter's 10 ms.
inline constexpr double TICK_MS = 1010;
// Reads the live channel's state messages until `running` ends (or the
// server goes) and keeps when each came, in milliseconds.
std::vector<double> time_ticks(unsigned short port, const std::atomic<bool>& running);
// How far each interval between arrivals is off TICK_MS, the first
// `settling` arrivals left out: they come while the load starts.
std::vector<double> tick_deviations(const std::vector<double>& arrivals, std::size_t settling);
// The longest interval between arrivals after the first `settling`.
double longest_interval(const std::vector<double>& arrivals, std::size_t settling);

double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);

// One line of the printed table.
class Report {
  public:
    void record(std::string what, double value, const char* unit, const char* target, bool met);
    // Prints the table under `title`; false when a target was not met.
    bool print(const char* title) const;

  private:
    struct Row {
        std::string what, value, target;
        bool met;
    };
    std::vector<Row> rows_;
};

}  // namespace wandrel::bench
