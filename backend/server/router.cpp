#include "backend/server/http.hpp"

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

Router::Match Router::match(std::string_view method, std::string_view path,
                            std::vector<std::string>& params) const {
    Match result;
    if (path.empty() || path.front() != '/')
        return result;
    const std::vector<std::string> parts = split_path(path);
    for (const Route& route : routes_) {
        if (route.segments.size() != parts.size())
            continue;
        std::vector<std::string> found;
        bool fits = true;
        for (std::size_t i = 0; i < parts.size() && fits; ++i) {
            const std::string& seg = route.segments[i];
            if (seg.size() > 1 && seg.front() == '{' && seg.back() == '}')
                found.push_back(parts[i]);
            else
                fits = seg == parts[i];
        }
        if (!fits)
            continue;
        if (route.method != method) {
            result.path_known = true;
            continue;
        }
        params = std::move(found);
        result.handler = &route.handler;
        return result;
    }
    return result;
}

}  // namespace wandrel::server
