#include "backend/server/transport/http.hpp"

namespace wandrel::server {
namespace {

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 1;  // paths begin with '/'
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler) {
    routes_.push_back({std::move(method), split_path(pattern), std::move(handler)});
}

namespace {

bool is_param(const std::string& segment) {
    return segment.size() > 1 && segment.front() == '{' && segment.back() == '}';
}

// Walks the segments of `path` (which begins with '/') beside the pattern's,
// without copying any; `found` gets the {name} segments when it fits.
bool fits(const std::vector<std::string>& pattern, std::string_view path,
          std::vector<std::string>* found) {
    std::size_t at = 1;
    for (const std::string& segment : pattern) {
        if (at > path.size())
            return false;  // the path has fewer segments
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(at, end - at);
        if (!is_param(segment) && segment != part)
            return false;
        if (found && is_param(segment))
            found->emplace_back(part);
        at = end + 1;
    }
    return at == path.size() + 1;  // and not more
}

}  // namespace

// Called for every request, so it allocates nothing but the parameters of
// the route it finds.
Router::Match Router::match(std::string_view method, std::string_view path,
                            std::vector<std::string>& params) const {
    Match result;
    if (path.empty() || path.front() != '/')
        return result;
    for (const Route& route : routes_) {
        if (route.method != method) {
            result.path_known = result.path_known || fits(route.segments, path, nullptr);
            continue;
        }
        if (!fits(route.segments, path, nullptr))
            continue;
        params.clear();
        fits(route.segments, path, &params);
        result.handler = &route.handler;
        return result;
    }
    return result;
}

}  // namespace wandrel::server
