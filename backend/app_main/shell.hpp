#pragma once

namespace wandrel::server {
class App;
}

namespace wandrel::shell {

inline constexpr const char* APP = "Wandrel";
inline constexpr const char* FATAL_MESSAGE =
    "Wandrel's local server didn't start. Try again, or run from Terminal to see the error.";

// Binds `app` to `preferred` on 127.0.0.1, or to a port the system picks when
// that one is taken; gives the port bound. Throws when neither works.
unsigned short listen_on(server::App& app, unsigned short preferred);

// The desktop application: returns the process's exit status.
int run_shell(int argc, char** argv);

}  // namespace wandrel::shell
