#pragma once

#include <filesystem>

namespace wandrel::platform {

// The running program's own file, links resolved; empty when the system
// cannot say.
std::filesystem::path program_path();

}  // namespace wandrel::platform
