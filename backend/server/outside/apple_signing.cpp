#include "backend/server/outside/apple_signing.hpp"

#include <utility>

namespace wandrel::server {

namespace {

boost::asio::awaitable<device::SigningAnswer> post_for_signing(HttpClient& http, std::string url,
                                                               std::string body) {
    // The headers Apple's own clients send. (g++ 12 takes no braced lists
    // inside a co_await.)
    ClientHeaders headers;
    headers.emplace_back("User-Agent", "InetURL/1.0");
    headers.emplace_back("Cache-Control", "no-cache");
    ClientResponse answer = co_await http.post(std::move(url), "text/xml; charset=\"utf-8\"",
                                               std::move(body), std::move(headers));
    co_return device::SigningAnswer{answer.status, std::move(answer.body)};
}

}  // namespace

device::SigningPost signing_post(HttpClient& http) {
    // Not a coroutine itself: the caller's copy of this lambda may go first.
    return [&http](std::string url, std::string body) {
        return post_for_signing(http, std::move(url), std::move(body));
    };
}

}  // namespace wandrel::server
