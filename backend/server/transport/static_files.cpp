/*
 * Finds the file a request path stands for, names its media type and loads its bytes.
 * resolve_static() first checks the decoded text segment by segment, then asks the file system
 * where the result really lies; the path it returns is in the form the other two functions take.
 * Failures come back as an empty optional, not as exceptions from the file system calls.
 */
#include "static_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>

#include "backend/common/url_text.hpp"
#include "backend/platform/file_io.hpp"

namespace wandrel::server {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_static(const fs::path& root, std::string_view raw_relative) {
    // Decoding comes before the checks, so that "%2e%2e" is judged as "..".
    const auto decoded = percent_decode(raw_relative, PercentForm::path);
    if (!decoded || decoded->empty())
        return std::nullopt;
    // A NUL would end the name early in the system calls.
    if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos)
        return std::nullopt;
    fs::path relative;
    std::size_t start = 0;
    // The `<=` lets a trailing slash yield one last empty segment: "css/" is refused, as is
    // "css//a.js".
    while (start <= decoded->size()) {
        const std::size_t slash = decoded->find('/', start);
        const std::size_t end = slash == std::string::npos ? decoded->size() : slash;
        const std::string segment = decoded->substr(start, end - start);
        if (segment.empty() || segment.front() == '.')
            return std::nullopt;  // "..", ".", dot-files
        relative /= segment;
        start = end + 1;
    }
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec)
        return std::nullopt;
    // canonical() follows links, and fails when nothing exists there.
    const fs::path file = fs::canonical(base / relative, ec);
    if (ec || !fs::is_regular_file(file, ec))
        return std::nullopt;
    // The resolved file must still lie below the folder, component by component.
    auto b = base.begin();
    auto f = file.begin();
    // A plain text prefix would take "/srv/web-old/a" to be below "/srv/web"; by component,
    // "web-old" differs from "web".
    for (; b != base.end(); ++b, ++f)
        if (f == file.end() || *f != *b)
            return std::nullopt;
    return file;
}

std::string_view content_type_for(const fs::path& file) {
    // "A.JPG" is looked up as ".jpg"; a name without an extension matches no entry and gets the
    // general binary type.
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
        {".gpx", "application/gpx+xml"},
    };
    for (const Type& t : types)
        if (t.ext == ext)
            return t.type;
    return "application/octet-stream";
}

std::optional<std::string> read_static(const fs::path& file) {
    const int fd = platform::open_for_reading(file);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file, less is an error, and then the part already read is
        // dropped. The test uses n because close() may change errno.
        if (n <= 0) {
            ::close(fd);
            if (n < 0)
                return std::nullopt;
            return content;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace wandrel::server
