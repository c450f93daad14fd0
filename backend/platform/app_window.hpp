#pragma once

#include <filesystem>
#include <string>

namespace wandrel::platform {

// Opens `url` in a window the program's life follows, where the system has
// no web view of the program's own: on Windows, Microsoft Edge in app mode
// (a window without the browser's bar), a process of its own with its
// profile in `profile`; where Edge is missing, the default browser. Returns
// false when nothing opened, and always here: this system's window is the
// shell's own, or the printed address.
bool open_app_window(const std::string& url, const std::filesystem::path& profile);

// Microsoft Edge's program: where the system's App Paths register it, else
// in the Program Files folders; empty where there is none (always here).
std::filesystem::path edge_program();

}  // namespace wandrel::platform
