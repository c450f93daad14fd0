#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wandrel::ctl {

// A file that cannot be read as a track; the text says why, in the words
// the page uses for the same file.
struct TrackFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TrackPlace {
    double lat = 0;
    double lon = 0;
    std::optional<std::string> label;
};

// What a GPX or KML file holds, read by the rules of the page's reader.
struct TrackFile {
    std::optional<std::string> name;
    // Two points or more, or none.
    std::vector<std::array<double, 2>> line;
    // One time (or none) per point of the line, or none at all when the
    // line is untimed.
    std::optional<std::vector<std::optional<double>>> times;
    std::vector<TrackPlace> stops;
    std::vector<TrackPlace> waypoints;
};

// The file's text as XML, only ever as data: a document type, an entity of
// its own or an undeclared prefix makes it unreadable.
TrackFile read_track_file(std::string_view source);
TrackFile read_track_file(const std::filesystem::path& path);

// As the page's reader gives it: { name, line, times, stops, waypoints },
// with null for a name, line or times that is missing.
void to_json(nlohmann::ordered_json& out, const TrackFile& file);

}  // namespace wandrel::ctl
