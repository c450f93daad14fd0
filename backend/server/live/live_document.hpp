#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/server/transport/http.hpp"

namespace wandrel::server {

class ImageFetch;
class PhoneSessions;
class Store;

// The state document, built in this one place from what each owner shows.
// It knows nothing of who reads it: GET /api/state and the live channel
// both carry its text.
class LiveDocument {
  public:
    struct Sources {
        bool demo = false;
        const PhoneSessions& phones;
        const Store& store;
        const ImageFetch& download;
    };
    explicit LiveDocument(Sources sources) : sources_(sources) {}

    // Something it shows changed: it is built anew when next asked for.
    void changed() { body_.reset(); }

    // The document up to its `ts` value: the same text until something it
    // shows changes.
    const std::string& body();
    // The document with `ts` the moment it is asked for, between `before`
    // and `after` (a message that carries it).
    std::string text(std::string_view before = {}, std::string_view after = {});

    // GET /api/state
    boost::asio::awaitable<HttpResponse> api_state();

  private:
    Sources sources_;
    std::optional<std::string> body_;
};

}  // namespace wandrel::server
