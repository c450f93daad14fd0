#include "backend/server/transport/ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "backend/common/log.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr logging::Logger http_log{"wandrel.http"};

// The most a live message's read takes in at a time.
constexpr std::size_t READ_PIECE = 64 * 1024;

}  // namespace

WsSession::WsSession(LiveClients& owner, WsUpgrade&& upgrade)
    : owner_(&owner),
      limits_(std::move(upgrade.limits)),
      input_budget_(std::move(upgrade.input)),
      ws_(std::move(upgrade.stream)),
      deadline_(ws_.get_executor()),
      read_deadline_(ws_.get_executor()) {
    owner_->join(*this);
    input_.interrupt = [this] { close(); };
    input_budget_->enter(input_);
}

WsSession::~WsSession() {
    release_queue();
    input_budget_->leave(input_);
    if (owner_)
        owner_->leave(*this);
}

awaitable<void> WsSession::run(ParsedRequest req) {
    auto self = shared_from_this();
    // The websocket stream keeps its own time limits.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(1024 * 1024);
    // A state message goes out as one frame in one write, however long
    // its route: fragmenting it would cost a write per few kilobytes.
    ws_.auto_fragment(false);
    boost::system::error_code ec;
    co_await ws_.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec || closed_) {
        close();
        co_return;
    }
    // Fixed, not grown by the system: a client that stops reading is seen
    // stalled within moments, so it goes io_limit after it stopped.
    boost::system::error_code unbounded;
    beast::get_lowest_layer(ws_).socket().set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(limits_.ws_send_buffer_bytes)),
        unbounded);
    joined_ = true;
    if (owner_) {
        owner_->count(true);
        owner_->joined(self);
    }
    beast::flat_buffer buffer;
    while (!closed_) {
        // A piece at a time, so that what a message holds while it comes
        // counts towards the budget.
        co_await ws_.async_read_some(buffer, READ_PIECE, asio::redirect_error(use_awaitable, ec));
        if (ec)
            break;
        if (!ws_.is_message_done()) {
            input_budget_->hold(input_, buffer.capacity());
            start_message_limit();
            continue;
        }
        read_deadline_.cancel();
        message_limited_ = false;
        input_budget_->hold(input_, 0);
        if (ws_.got_text() && owner_) {
            const std::string text = beast::buffers_to_string(buffer.data());
            owner_->received(self, text);
        }
        buffer.consume(buffer.size());
        // A big message's room goes with it.
        if (buffer.capacity() > READ_PIECE)
            buffer.shrink_to_fit();
    }
    close();
}

bool WsSession::send(std::shared_ptr<const std::string> message) {
    if (closed_)
        return false;
    const HttpServerOptions& limits = limits_;
    // Behind by more than a little: the newest state stands for all the
    // waiting ones. The one being written stays.
    const std::size_t kept = writing_now_ ? 1 : 0;
    const std::size_t waiting = queued_bytes_ - (writing_now_ ? queue_.front()->size() : 0);
    if (queue_.size() > kept && waiting + message->size() > limits.ws_coalesce_bytes) {
        while (queue_.size() > kept)
            drop_last();
    }
    queued_bytes_ += message->size();
    if (owner_)
        owner_->hold(*message);
    queue_.push_back(std::move(message));
    if (queue_.size() > limits.ws_queue_messages || queued_bytes_ > limits.ws_queue_bytes) {
        http_log.warning("dropped a live client that stopped reading");
        close();
        return false;
    }
    if (!writer_running_) {
        writer_running_ = true;
        asio::co_spawn(ws_.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
    if (owner_)
        owner_->keep_to_budget(limits.ws_total_bytes);
    return !closed_;
}

void WsSession::close() {
    if (closed_)
        return;
    closed_ = true;
    // The writer holds the message it writes; the rest goes at once.
    release_queue();
    deadline_.cancel();
    read_deadline_.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

awaitable<void> WsSession::write_loop(std::shared_ptr<WsSession> self) {
    while (!closed_ && !queue_.empty()) {
        const std::shared_ptr<const std::string> next = queue_.front();
        writing_now_ = true;
        // A client that takes no more bytes is closed, not waited for.
        deadline_.expires_after(limits_.io_limit);
        deadline_.async_wait([weak = std::weak_ptr<WsSession>(self)](auto ec) {
            if (auto session = weak.lock(); session && !ec) {
                http_log.warning("dropped a live client that stopped reading");
                session->close();
            }
        });
        ws_.text(true);
        boost::system::error_code ec;
        co_await ws_.async_write(asio::buffer(*next), asio::redirect_error(use_awaitable, ec));
        writing_now_ = false;
        deadline_.cancel();
        if (ec || closed_) {
            close();
            break;
        }
        queue_.pop_front();
        queued_bytes_ -= next->size();
        if (owner_)
            owner_->release(*next);
    }
    writer_running_ = false;
}

void WsSession::start_message_limit() {
    if (message_limited_)
        return;
    message_limited_ = true;
    read_deadline_.expires_after(limits_.io_limit);
    read_deadline_.async_wait([weak = weak_from_this()](auto ec) {
        if (auto session = weak.lock(); session && !ec) {
            http_log.warning("dropped a live client whose message did not end in time");
            session->close();
        }
    });
}

void WsSession::drop_last() {
    queued_bytes_ -= queue_.back()->size();
    if (owner_)
        owner_->release(*queue_.back());
    queue_.pop_back();
}

void WsSession::release_queue() {
    while (!queue_.empty())
        drop_last();
}

}  // namespace wandrel::server
