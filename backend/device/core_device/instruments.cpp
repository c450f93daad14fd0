/*
 * Speaks DTX, the message protocol of the phone's developer instruments, over one byte stream to
 * set and stop the simulated position. Entering the instruments object connects, starts a detached
 * reader and waits for the phone's capabilities; a location channel must then be entered before a
 * position is set, because its calls carry the channel code agreed there. A call that wants a
 * reply sleeps on a timer filed under its message id, and the reader stores the reply and cancels
 * the timer to wake it. The maps and flags are shared without a mutex, so calls and reader must
 * run on one loop, never in parallel.
 */
#include "instruments.hpp"

#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/async_lock.hpp"
#include "backend/common/log.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/wire/dtx.hpp"

namespace wandrel::device {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::ordered_json;

// A phone that stops answering counts as lost after this long.
constexpr auto REPLY_TIME = std::chrono::seconds(5);
constexpr logging::Logger instruments_log{"wandrel.device.modern"};

// One DTX connection: calls wait for their replies, which a reader on the
// loop hands out by message id; messages the phone starts are acknowledged.
class DtxConnection : public std::enable_shared_from_this<DtxConnection> {
  public:
    explicit DtxConnection(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

    // Both sides publish their capabilities at once; the phone's come first
    // on the wire, and a channel is asked for only once they are in.
    awaitable<void> start(std::chrono::milliseconds capabilities_wait) {
        auto executor = co_await asio::this_coro::executor;
        // Made before the reader starts, because dispatch() cancels this timer without checking
        // that it exists.
        published_wait_.emplace(executor);
        // The reader holds a shared pointer to the connection, so the object lives until a read
        // comes back empty or throws, even when its owner has let go.
        asio::co_spawn(executor, read_loop(shared_from_this()), asio::detached);
        ordered_json capabilities = ordered_json::object();
        capabilities["com.apple.private.DTXBlockCompression"] = 0;
        capabilities["com.apple.private.DTXConnection"] = 1;
        // (g++ 12 cannot take braced lists inside co_await expressions.)
        std::vector<dtx::Aux> args{dtx::aux_object(capabilities)};
        // No reply is awaited: the phone answers with a message of its own by the same name, which
        // dispatch() turns into published_.
        co_await call(0, "_notifyOfPublishedCapabilities:", std::move(args), false);
        // The phone's message may arrive while ours is still being sent. Cancelling the timer then
        // wakes nobody, so without this check the wait would run its full length.
        if (!published_ && !failure_) {
            published_wait_->expires_after(capabilities_wait);
            boost::system::error_code ec;
            // The error code is not looked at: a cancelled wait and an elapsed one both go on to
            // the flags below, which tell success, failure and silence apart.
            co_await published_wait_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (published_)
            co_return;
        if (failure_)
            throw DeviceError(*failure_);
        throw DeviceError("The phone's developer instruments did not publish their capabilities.");
    }

    // Sends a method call; with `wait` the phone's reply, else nothing.
    awaitable<std::optional<dtx::Message>> call(std::int32_t channel, std::string selector,
                                                std::vector<dtx::Aux> aux, bool wait) {
        // After the first failure the connection is finished, so a new call throws at once instead
        // of waiting for a reply.
        if (failure_)
            throw DeviceError(*failure_);
        const std::uint32_t id = ++last_id_;
        std::shared_ptr<Pending> pending;
        if (wait) {
            pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
            // Filed before sending, so that a reply arriving while send() is suspended finds its
            // entry.
            pending_[id] = pending;
        }
        const dtx::Message message = dtx::call(id, channel, wait, selector, std::move(aux));
        co_await send(dtx::encode(message));
        if (!pending)
            co_return std::nullopt;
        // The time counts from the end of the write, so waiting for another call's write to finish
        // does not use it up.
        pending->timer.expires_after(REPLY_TIME);
        boost::system::error_code ec;
        co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Erased before the outcome is judged, so neither a timeout nor a refusal leaves an entry
        // behind; a reply that comes later finds no match and is dropped.
        pending_.erase(id);
        // Looked at before failure_, so an answer that came just before the connection broke still
        // counts.
        if (pending->reply) {
            if (pending->reply->type() == dtx::ERROR)
                throw DeviceError("The phone refused " + selector + ": " +
                                  describe(*pending->reply));
            co_return pending->reply;
        }
        if (failure_)
            throw DeviceError(*failure_);
        throw DeviceError(SLOW_PHONE_TEXT);
    }

    // Codes count up from 1 and are not handed out twice on one connection; 0 is the channel on
    // which other channels are requested and cancelled.
    std::int32_t next_channel_code() { return ++last_channel_; }

    void close() {
        // Dropped first, so the read loop that ends because of this close finds no listener to
        // tell.
        ended_ = nullptr;
        fail(LOST_PHONE_TEXT);
        stream_->close();
    }

    // Told when the phone ends the connection (or it breaks, as when the
    // tunnel's keepalive finds the phone gone); not after close().
    void on_ended(std::function<void()> listener) { ended_ = std::move(listener); }

  private:
    // One call awaiting its reply; the timer is both its deadline and its wake-up signal. The call
    // shares ownership, so the entry stays valid for it after leaving the map.
    struct Pending {
        explicit Pending(asio::any_io_executor executor) : timer(executor) {}
        asio::steady_timer timer;
        std::optional<dtx::Message> reply;
    };

    // Gives empty text for a payload that can't be decoded or is not a string, so a malformed
    // message fails the comparison in dispatch() instead of ending the read loop.
    static std::string selector_of(const dtx::Message& message) {
        try {
            const ordered_json selector = dtx::payload_value(message);
            return selector.is_string() ? selector.get<std::string>() : "";
        } catch (const std::exception&) {
            return "";
        }
    }

    // A reason that can't be decoded must not hide the refusal itself, so decoding errors become a
    // fixed text.
    static std::string describe(const dtx::Message& reply) {
        try {
            return dtx::payload_value(reply).dump();
        } catch (const std::exception&) {
            return "no reason given";
        }
    }

    static awaitable<void> read_loop(std::shared_ptr<DtxConnection> self) {
        try {
            for (;;) {
                // (g++ 12 mishandles a condition variable that lives across
                // a co_await.)
                for (;;) {
                    // One read may bring several messages or only part of one, so the buffered
                    // whole ones are handled, in order, before more bytes are read.
                    std::optional<dtx::Message> message = self->reader_.next();
                    if (!message)
                        break;
                    co_await self->dispatch(std::move(*message));
                }
                std::string bytes = co_await self->stream_->read_some(ByteStream::never());
                if (bytes.empty())
                    break;
                self->reader_.feed(bytes);
            }
        } catch (const std::exception&) {
        }
        // A broken stream and an orderly end both arrive here; fail() keeps an earlier reason if
        // there is one.
        self->fail(LOST_PHONE_TEXT);
        // Taken out before it is called, so the listener is told at most once and may itself
        // replace or drop the listener.
        if (auto told = std::exchange(self->ended_, nullptr))
            told();
    }

    // A conversation number above 0 marks a reply, matched by id. Anything else was started by the
    // phone and is acknowledged when it asks for that, even if nothing here acts on it.
    awaitable<void> dispatch(dtx::Message message) {
        if (message.conversation > 0) {
            const auto it = pending_.find(message.id);
            if (it != pending_.end()) {
                it->second->reply = std::move(message);
                it->second->timer.cancel();
            }
            co_return;
        }
        if (message.channel == 0 && message.type() == dtx::DISPATCH &&
            selector_of(message) == "_notifyOfPublishedCapabilities:") {
            published_ = true;
            published_wait_->cancel();
        }
        if (message.expects_reply)
            co_await send(dtx::encode(dtx::reply_ack(message)));
    }

    // Whole messages only: a write that has to wait must not let another in.
    awaitable<void> send(std::string bytes) {
        if (!writing_)
            writing_.emplace(co_await asio::this_coro::executor);
        // Held until this coroutine ends, that is, until the whole message is written.
        auto held = co_await writing_->acquire();
        co_await stream_->write(std::move(bytes));
    }

    // Keeps the first reason and wakes the waiting calls. Cancelling only queues their wake-ups,
    // so no call erases its entry while this loop walks the map.
    void fail(const char* text) {
        if (!failure_)
            failure_ = text;
        for (auto& [id, pending] : pending_)
            pending->timer.cancel();
        if (published_wait_)
            published_wait_->cancel();
    }

    std::shared_ptr<ByteStream> stream_;
    dtx::Reader reader_;
    std::uint32_t last_id_ = 0;
    std::int32_t last_channel_ = 0;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
    std::optional<std::string> failure_;
    std::optional<AsyncLock> writing_;
    bool published_ = false;  // the phone's capabilities have come
    std::optional<asio::steady_timer> published_wait_;
    std::function<void()> ended_;
};

// Asks for the connection anew at each use instead of holding it, so a channel that outlives the
// instruments reports a lost phone rather than keeping an old connection alive.
class DtxLocationChannel : public LocationChannel {
  public:
    explicit DtxLocationChannel(std::function<std::shared_ptr<DtxConnection>()> connection)
        : connection_(std::move(connection)) {}

    awaitable<void> enter() override {
        auto dtx = live();
        const std::int32_t code = dtx->next_channel_code();
        std::vector<dtx::Aux> args{dtx::aux_int32(code),
                                   dtx::aux_object(LOCATION_SIMULATION_IDENTIFIER)};
        co_await dtx->call(0, "_requestChannelWithCode:identifier:", std::move(args), true);
        // Set only after the phone has agreed; a refusal throws above and leaves the channel
        // closed.
        code_ = code;
        instruments_log.debug("location channel " + std::to_string(code) + " open");
    }

    awaitable<void> leave() override {
        if (!code_)
            co_return;
        // Cleared before the message goes out, so a second leave() does nothing, even when sending
        // fails.
        const std::int32_t code = *std::exchange(code_, std::nullopt);
        std::vector<dtx::Aux> args{dtx::aux_int32(code)};
        if (auto dtx = connection_())
            co_await dtx->call(0, "_channelCanceled:", std::move(args), false);
    }

    awaitable<void> set(double lat, double lon) override {
        auto dtx = live();
        std::vector<dtx::Aux> args{dtx::aux_object(lat), dtx::aux_object(lon)};
        // Waits for the phone's reply, so a refusal or a timeout reaches the caller as an
        // exception.
        co_await dtx->call(channel(), "simulateLocationWithLatitude:longitude:", std::move(args),
                           true);
    }

    awaitable<void> clear() override {
        auto dtx = live();
        co_await dtx->call(channel(), "stopLocationSimulation", std::vector<dtx::Aux>(), true);
    }

  private:
    std::shared_ptr<DtxConnection> live() {
        auto dtx = connection_();
        if (!dtx)
            throw DeviceError(LOST_PHONE_TEXT);
        return dtx;
    }
    std::int32_t channel() const {
        if (!code_)
            throw DeviceError("The location channel is not open.");
        return *code_;
    }

    std::function<std::shared_ptr<DtxConnection>()> connection_;
    std::optional<std::int32_t> code_;
};

class DtxInstruments : public InstrumentsChannel,
                       public std::enable_shared_from_this<DtxInstruments> {
  public:
    DtxInstruments(ServiceConnector connect, std::uint16_t port,
                   std::chrono::milliseconds capabilities_wait)
        : connect_(std::move(connect)), port_(port), capabilities_wait_(capabilities_wait) {}

    awaitable<void> enter() override {
        // Services reached through service discovery speak DTX from the
        // first byte: a lockdown-style check-in makes the phone hang up.
        auto stream = co_await connect_(port_);
        try {
            auto dtx = std::make_shared<DtxConnection>(stream);
            co_await dtx->start(capabilities_wait_);
            // The instruments own the connection, so its listener holds them only weakly; a strong
            // pointer would make a cycle that keeps both alive. The outer listener is looked up
            // when the connection ends, so it may be set after entering.
            dtx->on_ended([weak = weak_from_this()] {
                if (auto self = weak.lock(); self && self->ended_)
                    self->ended_();
            });
            // Stored only once the capabilities are in, so location channels never see a
            // half-opened connection.
            connection_ = dtx;
            instruments_log.debug("instruments: connected on port " + std::to_string(port_));
        } catch (...) {
            // The detached reader may still be waiting on this stream and holding the connection,
            // so dropping our pointer would not be enough.
            stream->close();
            throw;
        }
    }

    awaitable<void> leave() override {
        if (auto dtx = std::exchange(connection_, nullptr))
            dtx->close();
        co_return;
    }

    void on_ended(std::function<void()> listener) override { ended_ = std::move(listener); }

    std::shared_ptr<LocationChannel> location_channel() override {
        std::weak_ptr<DtxInstruments> weak = weak_from_this();
        // The weak pointer lets channels outlive the instruments: the function then returns null,
        // as it does before enter() and after leave().
        return std::make_shared<DtxLocationChannel>([weak]() -> std::shared_ptr<DtxConnection> {
            auto self = weak.lock();
            return self ? self->connection_ : nullptr;
        });
    }

  private:
    ServiceConnector connect_;
    std::uint16_t port_;
    std::chrono::milliseconds capabilities_wait_;
    std::shared_ptr<DtxConnection> connection_;
    std::function<void()> ended_;
};

}  // namespace

std::shared_ptr<InstrumentsChannel> make_instruments_channel(
    ServiceConnector connect, std::uint16_t port, std::chrono::milliseconds capabilities_wait) {
    return std::make_shared<DtxInstruments>(std::move(connect), port, capabilities_wait);
}

}  // namespace wandrel::device
