#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/server/api.hpp"
#include "backend/server/http.hpp"

namespace wandrel::server {

class HttpServer;
class ImageFetch;
class PhoneSessions;
class Store;

// The state document, built in this one place from what each owner shows,
// and the live channel that carries it: every change goes to every client
// at once, unless it is the state they were sent last.
class LiveState {
  public:
    struct Sources {
        bool demo = false;
        const PhoneSessions& phones;
        const Store& store;
        const ImageFetch& download;
    };
    LiveState(boost::asio::any_io_executor executor, Sources sources);
    ~LiveState();

    // Where the messages go; none until the server exists.
    void send_through(HttpServer* server) { server_ = server; }

    // Something the document shows changed: the new state goes to every
    // client (unless they were sent exactly this one last, and nothing moves).
    void changed();
    // Something the document shows changed without a message of its own:
    // the document is built anew next time it is asked for.
    void touched() {
        body_.reset();
        ++quiet_changes_;
        untold_ = true;
    }
    // Quiet changes so far: an action notes it before it runs.
    std::uint64_t quiet_changes() const { return quiet_changes_; }
    // An action failed: what it changed quietly (a place taken that the
    // phone never got) goes out now, since no message of its own follows.
    void action_failed(std::uint64_t quiet_changes_before) {
        if (untold_ && quiet_changes_ != quiet_changes_before)
            changed();
    }
    // The state to one client, on joining or when it asks.
    void send_to(const std::shared_ptr<WsPeer>& peer);

    // GET /api/state
    boost::asio::awaitable<HttpResponse> api_state(ApiCall&);

    // The document with `ts` the moment it is asked for.
    std::string document_text();

  private:
    // The document up to its `ts` value, built once per change and shared by
    // every send until the next; none: changed since.
    const std::string& body();
    std::shared_ptr<const std::string> message();
    void send_changed();

    Sources sources_;
    HttpServer* server_ = nullptr;
    std::optional<std::string> body_;
    // The body every client was sent last; empty when they may differ.
    std::string sent_body_;
    // A quiet change that no message has carried yet.
    bool untold_ = false;
    std::uint64_t quiet_changes_ = 0;
    // While several phones move, their changes of one beat go out together.
    boost::asio::any_io_executor executor_;
    struct Gathering;
    std::shared_ptr<Gathering> gathering_;
};

}  // namespace wandrel::server
