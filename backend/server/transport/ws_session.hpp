#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "backend/server/transport/http.hpp"
#include "backend/server/transport/input_budget.hpp"
#include "backend/server/transport/live_clients.hpp"
#include "backend/server/transport/request_refusal.hpp"

namespace wandrel::server {

// What the transport hands over of a connection that asks to become a live
// client: its socket and request, the limits it serves under, and the
// budget of unfinished input it shares with every connection.
struct WsUpgrade {
    boost::beast::tcp_stream stream;
    ParsedRequest request;
    HttpServerOptions limits;
    std::shared_ptr<InputBudget> input;
};

// One WebSocket connection: a reader loop and, while there is something to
// send, one writer. It is in its owner's registry from its making to its
// destructor. Nothing the session owns holds it alive while it idles:
// closing its socket ends the reader, and with it the session.
class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession> {
  public:
    // `upgrade`'s request goes to run().
    WsSession(LiveClients& owner, WsUpgrade&& upgrade);
    ~WsSession() override;

    // The handshake answering `req`, then the reader until the end.
    boost::asio::awaitable<void> run(ParsedRequest req);

    bool send(std::shared_ptr<const std::string> message) override;
    void close() override;

    bool joined() const { return joined_; }
    bool closed() const { return closed_; }
    std::size_t queued_bytes() const { return queued_bytes_; }

  private:
    friend class LiveClients;

    // Runs while the queue holds something; `self` keeps the session alive
    // meanwhile.
    boost::asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self);
    // A message that has begun must end within the limit of a request,
    // however slowly its pieces come.
    void start_message_limit();
    void drop_last();
    void release_queue();

    // None once the owner has gone before the session.
    LiveClients* owner_;
    const HttpServerOptions limits_;
    std::shared_ptr<InputBudget> input_budget_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::asio::steady_timer deadline_;
    // Runs from a message's first piece to its end.
    boost::asio::steady_timer read_deadline_;
    bool message_limited_ = false;
    Unfinished input_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    bool writer_running_ = false;
    bool writing_now_ = false;  // the queue's first message is being written
    bool closed_ = false;
    bool joined_ = false;
};

}  // namespace wandrel::server
