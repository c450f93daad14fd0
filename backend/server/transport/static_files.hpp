#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wandrel::server {

// The file that a request path below /static names inside `root`, or
// nothing when there is none or the path tries to leave the folder
// (dot segments, hidden files, encoded slashes, NUL, links that point out).
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view raw_relative);

std::string_view content_type_for(const std::filesystem::path& file);

// The whole content of `file`; nothing when it can't be opened or read (out
// of descriptors, say).
std::optional<std::string> read_static(const std::filesystem::path& file);

}  // namespace wandrel::server
