#pragma once

#include <filesystem>
#include <system_error>

namespace wandrel::platform {

// Puts `from` in the place of `to` in one step, replacing the file already
// there (which Windows' rename() refuses): a reader finds the old file or the
// new one, never neither. Where the system allows, the folder's new entry is
// made durable before this returns.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace wandrel::platform
