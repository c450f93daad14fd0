#include "backend/platform/file_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wandrel::platform;

std::string read_all(const fs::path& file) {
    const int fd = open_for_reading(file);
    EXPECT_GE(fd, 0) << file;
    std::string text;
    char chunk[256];
    for (long n; fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    if (fd >= 0)
        ::close(fd);
    return text;
}

void write_all(const fs::path& file, const std::string& text) {
    const int fd = create_for_writing(file);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<long>(text.size()));
    EXPECT_TRUE(sync_file(fd));
    ::close(fd);
}

// Line ends, a NUL and a Ctrl+Z (which ends a text-mode file on Windows) come
// back byte for byte, by a name with letters outside ASCII.
TEST(FileIo, WritesAndReadsBytesAsTheyAreUnderAnyName) {
    const wandrel::test::ScratchFolder folder("file-io");
    const fs::path dir = folder.path() / fs::path(u8"Zoë Ağaç 東京");
    fs::create_directories(dir);
    const std::string bytes(
        "a\nb\r\nc\x1a"
        "d\0e\n",
        10);
    const fs::path file = dir / fs::path(u8"störe.json");
    write_all(file, bytes);
    EXPECT_EQ(fs::file_size(file), bytes.size());
    EXPECT_EQ(read_all(file), bytes);

    // The same through a C stream, as a disk image is read for its upload.
    std::FILE* stream = open_stream_for_reading(file);
    ASSERT_NE(stream, nullptr);
    std::string streamed(64, '?');
    streamed.resize(std::fread(streamed.data(), 1, streamed.size(), stream));
    std::fclose(stream);
    EXPECT_EQ(streamed, bytes);
}

TEST(FileIo, CreatingEmptiesAFileAlreadyThere) {
    const wandrel::test::ScratchFolder folder("file-io");
    const fs::path file = folder.path() / "store.json";
    write_all(file, std::string(1000, 'x'));
    write_all(file, "{}");
    EXPECT_EQ(read_all(file), "{}");
}

TEST(FileIo, OpeningWhatIsNotThereSaysSo) {
    const wandrel::test::ScratchFolder folder("file-io");
    errno = 0;
    EXPECT_LT(open_for_reading(folder.path() / "missing.json"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(open_stream_for_reading(folder.path() / "missing.dmg"), nullptr);
    EXPECT_LT(create_for_writing(folder.path() / "no-folder" / "store.json"), 0);
}

}  // namespace
