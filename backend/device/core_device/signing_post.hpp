#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace wandrel::device {

struct SigningAnswer {
    unsigned status = 0;
    std::string body;
};

// Sends one request to Apple's signing server: POSTs `body` (an XML plist)
// to `url` and gives the answer. The program supplies it from its one HTTP
// client; it runs on the program's loop and throws when no answer came.
using SigningPost =
    std::function<boost::asio::awaitable<SigningAnswer>(std::string url, std::string body)>;

}  // namespace wandrel::device
