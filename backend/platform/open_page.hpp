#pragma once

#include <string>

namespace wandrel::platform {

// Asks the system to show `url` in the default browser, without a shell
// and without the opener's own output. Returns false when there is no
// display, no opener, or the opener found no browser.
bool open_in_browser(const std::string& url);

}  // namespace wandrel::platform
