#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wandrel {

// How a percent-encoded text is read.
enum class PercentForm {
    // A path below a folder: a broken escape, or one that stands for '/',
    // '\' or NUL, makes the whole text unreadable (it could reach past a
    // segment or end a file name early).
    path,
    // A query's name or value: '+' is a space, and a broken escape stays as
    // it was written.
    query,
};

// Decodes each %XX once (a decoded '%' starts nothing); nothing when `form`
// refuses the text.
std::optional<std::string> percent_decode(std::string_view raw, PercentForm form);

}  // namespace wandrel
