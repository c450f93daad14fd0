#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace wandrel::motion {
class Mover;
}

namespace wandrel::server {

inline constexpr unsigned short PORT = 2864;
inline constexpr const char* APP_NAME = "Wandrel";

// The whole server, set up once in a fixed order: logging, paths, data
// folder, demo switch, store, bridge, live clients, Mover, routes. The
// command line and the desktop shell both make one and then serve it.
class App {
  public:
    // `raw_args` are the process's arguments; "--demo" among them, exactly,
    // turns demo mode on.
    explicit App(const std::vector<std::string>& raw_args);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Binds 127.0.0.1:port (0 lets the system choose); throws when it cannot.
    void listen(unsigned short port);
    unsigned short port() const;
    // Runs the event loop on the calling thread until the server stops.
    void run();
    // Orderly stop from any thread: stop the Mover, disconnect the phone
    // (outside demo mode), close every connection, end the loop.
    void stop();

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

// The folder that holds frontend/: WANDREL_ROOT when set, else found from
// the executable's own place (the source tree or an installed share folder).
std::filesystem::path find_root();

}  // namespace wandrel::server
