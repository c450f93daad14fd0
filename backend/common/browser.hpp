#pragma once

#include <string>

namespace wandrel {

// Asks the system to show `url` in the default browser, without a shell.
// Returns false when no opener could be started.
bool open_in_browser(const std::string& url);

}  // namespace wandrel
