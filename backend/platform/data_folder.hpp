#pragma once

#include <filesystem>

namespace wandrel::platform {

// The folder where programs keep the user's data, the program's own folder
// still to be added: XDG_DATA_HOME whenever it is set (tests give each server
// its own that way, on Windows too), else %APPDATA% on Windows, ~/Library/
// Application Support on macOS and ~/.local/share elsewhere.
std::filesystem::path user_data_base();

}  // namespace wandrel::platform
