#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "backend/server/app_options.hpp"

namespace boost::asio {
class io_context;
}

namespace wandrel::motion {
class Mover;
}

namespace wandrel::server {

inline constexpr unsigned short PORT = 2864;
inline constexpr const char* APP_NAME = "Wandrel";

// The whole server, set up once from its options in a fixed order: store,
// bridge, Mover, routes, live clients. The command line and the desktop
// shell both make one and then serve it.
class App {
  public:
    explicit App(AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Binds 127.0.0.1:port (0 lets the system choose); throws when it cannot.
    void listen(unsigned short port);
    unsigned short port() const;
    // Runs the event loop on the calling thread until the server stops.
    void run();
    // Orderly stop from any thread: stop the Mover, give the phone its real
    // position back and disconnect it (outside demo mode), close every
    // connection, end the loop.
    void stop();

    // Runs the set-up check once (without serving), writes the report for
    // people to `out` and answers whether the phone is ready.
    bool check_setup(std::ostream& out);
    // Makes one connect attempt to the first phone attached (and lets it go
    // again), writes the diagnostic report to `file` and tells `out` where;
    // answers whether it was written.
    bool write_report(const std::filesystem::path& file, std::ostream& out);

    // Tells `observer`, on the loop, how many pages of the interface are open
    // (live clients): the count at once, then each change. From any thread;
    // one observer, which replaces the last.
    void on_pages_changed(std::function<void(std::size_t pages)> observer);

    bool demo() const;
    const std::filesystem::path& root() const;
    const std::filesystem::path& data_dir() const;
    boost::asio::io_context& io();
    // For tools that run the server in their own process (benchmarks); use
    // it only from the loop's thread.
    motion::Mover& mover();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wandrel::server
