#include "backend/platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace wandrel::platform {

#if defined(_WIN32)

int open_for_reading(const std::filesystem::path& file) {
    return ::_wopen(file.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int create_for_writing(const std::filesystem::path& file) {
    return ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

std::FILE* open_stream_for_reading(const std::filesystem::path& file) {
    return ::_wfopen(file.c_str(), L"rb");
}

bool sync_file(int fd) {
    return ::_commit(fd) == 0;
}

#else

int open_for_reading(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int create_for_writing(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

std::FILE* open_stream_for_reading(const std::filesystem::path& file) {
    return std::fopen(file.c_str(), "rbe");
}

bool sync_file(int fd) {
    return ::fsync(fd) == 0;
}

#endif

}  // namespace wandrel::platform
