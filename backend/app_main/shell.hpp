#pragma once

#include <chrono>
#include <string>

namespace wandrel::shell {

inline constexpr const char* APP = "Wandrel";
inline constexpr const char* FATAL_MESSAGE =
    "Wandrel's local server didn't start. Try again, or run from Terminal to see the error.";

// `preferred` when it can be bound on 127.0.0.1, else a port the system picks.
unsigned short _free_port(unsigned short preferred);

// Polls GET url/api/state until it answers 200 or `timeout` has passed.
bool _wait_up(const std::string& url,
              std::chrono::duration<double> timeout = std::chrono::seconds(15),
              std::chrono::duration<double> per_try = std::chrono::seconds(1),
              std::chrono::duration<double> pause = std::chrono::milliseconds(150));

// One blocking request without a body; the answer's status, or 0 when
// there was none within `timeout`.
unsigned blocking_request(const std::string& method, const std::string& url,
                          std::chrono::duration<double> timeout);

// The desktop application: returns the process's exit status.
int run_shell(int argc, char** argv);

}  // namespace wandrel::shell
