// The track files of tests/tracks, each read as the JSON beside it says;
// the page's reader is held to the same files by the browser tests.
#include "backend/ctl/track_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The reading as the shared JSON writes it: the file's reading, or the
// refusal's text.
json reading_of(const std::string& source) {
    try {
        const ordered_json read = wandrel::ctl::read_track_file(std::string_view(source));
        return json::parse(read.dump());
    } catch (const wandrel::ctl::TrackFileError& e) {
        return {{"error", e.what()}};
    }
}

TEST(TrackFile, ReadsEachSharedFileAsItsReadingSays) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(WANDREL_TRACKS_DIR)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".gpx" && path.extension() != ".kml")
            continue;
        ++files;
        SCOPED_TRACE(path.filename().string());
        fs::path expected_at = path;
        expected_at.replace_extension(".json");
        ASSERT_TRUE(fs::exists(expected_at));
        EXPECT_EQ(reading_of(contents(path)), json::parse(contents(expected_at)));
    }
    EXPECT_GE(files, 14);
}

TEST(TrackFile, RefusesTracksLongerThanTheServerPlays) {
    std::string source = "<gpx><trk><trkseg>";
    for (int i = 0; i <= 100000; ++i)
        source += "<trkpt lat=\"1\" lon=\"2\"/>";
    source += "</trkseg></trk></gpx>";
    EXPECT_EQ(reading_of(source)["error"],
              "The track has 100001 points; Wandrel plays tracks of at most 100000 points.");
}

TEST(TrackFile, NamesTheFileThatCannotBeRead) {
    const fs::path missing = fs::temp_directory_path() / "wandrel-no-such-track.gpx";
    try {
        wandrel::ctl::read_track_file(missing);
        FAIL() << "read a missing file";
    } catch (const wandrel::ctl::TrackFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot read " + missing.string() + ": No such file or directory.");
    }
}

}  // namespace
