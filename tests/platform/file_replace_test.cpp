#include "backend/platform/file_replace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using wandrel::platform::replace_file;

void put(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Replace : testing::Test {
    wandrel::test::ScratchFolder folder{"replace"};
    fs::path target = folder.path() / "store.json";
    fs::path temp = folder.path() / "store.json.tmp";
};

// The case Windows' rename() refuses.
TEST_F(Replace, TakesThePlaceOfAFileAlreadyThere) {
    put(target, "old");
    put(temp, "new");
    EXPECT_FALSE(replace_file(temp, target));
    EXPECT_EQ(text_of(target), "new");
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(Replace, MakesAFileWhereThereWasNone) {
    put(temp, "new");
    EXPECT_FALSE(replace_file(temp, target));
    EXPECT_EQ(text_of(target), "new");
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(Replace, LeavesTheFileAsItWasWhenThereIsNothingToPutInItsPlace) {
    put(target, "old");
    const std::error_code ec = replace_file(temp, target);
    EXPECT_TRUE(ec);
    EXPECT_EQ(text_of(target), "old");
}

// Non-ASCII names reach the system intact.
TEST_F(Replace, WorksUnderAFolderWithLettersOutsideAscii) {
    const fs::path dir = folder.path() / fs::path(u8"Jürgen Çelik");
    fs::create_directories(dir);
    put(dir / "store.json", "old");
    put(dir / "store.json.tmp", "new");
    EXPECT_FALSE(replace_file(dir / "store.json.tmp", dir / "store.json"));
    EXPECT_EQ(text_of(dir / "store.json"), "new");
}

}  // namespace
