#include "tunnel_network.hpp"

#include <future>
#include <mutex>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern "C" {
#include <lwip/ip6_addr.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
}

#include "backend/device/failure.hpp"

namespace wandrel::device {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr std::uint16_t INTERFACE_MTU = 1500;  // lwIP's segments stay below this anyway
// Phones drop idle connections through a userspace tunnel within seconds,
// and a phone gone silent must be noticed: the first probe after 3 s of
// quiet, then every 3 s, the connection lost after 3 unanswered ones.
static_assert(LWIP_TCP_KEEPALIVE, "the tunnel's connections need lwIP's TCP keepalive");
constexpr u32_t KEEPALIVE_IDLE_MS = 3000;
constexpr u32_t KEEPALIVE_INTERVAL_MS = 3000;
constexpr u32_t KEEPALIVE_PROBES = 3;

void start_stack() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::promise<void> ready;
        tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &ready);
        ready.get_future().wait();
    });
}

// lwIP's core lock: every call into the stack from outside its own thread
// holds it; the stack's callbacks run with it held.
struct CoreLock {
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

// One TCP connection on lwIP's raw interface. The stack's callbacks fill
// in what happened and wake the loop, which does all the waiting.
class TcpConnection : public ByteStream, public std::enable_shared_from_this<TcpConnection> {
  public:
    explicit TcpConnection(asio::any_io_executor executor) : executor_(executor), wake_(executor) {}
    ~TcpConnection() override { close(); }

    // Starts connecting; the stack's answer arrives through the callbacks.
    void start(const ip_addr_t& address, std::uint16_t port) {
        CoreLock lock;
        pcb_ = tcp_new_ip_type(IPADDR_TYPE_V6);
        if (!pcb_)
            throw DeviceError(LOST_PHONE_TEXT);
        ip_set_option(pcb_, SOF_KEEPALIVE);
        pcb_->keep_idle = KEEPALIVE_IDLE_MS;
        pcb_->keep_intvl = KEEPALIVE_INTERVAL_MS;
        pcb_->keep_cnt = KEEPALIVE_PROBES;
        tcp_arg(pcb_, this);
        tcp_recv(pcb_, &TcpConnection::on_recv);
        tcp_sent(pcb_, &TcpConnection::on_sent);
        tcp_err(pcb_, &TcpConnection::on_err);
        if (tcp_connect(pcb_, &address, port, &TcpConnection::on_connected) != ERR_OK) {
            detach_locked();
            throw DeviceError(LOST_PHONE_TEXT);
        }
    }

    awaitable<void> wait_connected(Deadline deadline) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (connected_)
                    co_return;
                if (failed_)
                    throw DeviceError(LOST_PHONE_TEXT);
            }
            co_await wait_change(deadline);
        }
    }

    awaitable<std::string> read_some(Deadline deadline) override {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!inbox_.empty())
                    co_return std::exchange(inbox_, {});
                if (eof_)
                    co_return std::string();
                if (failed_)
                    throw DeviceError(LOST_PHONE_TEXT);
            }
            co_await wait_change(deadline);
        }
    }

    awaitable<void> write(std::string bytes) override {
        const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t done = 0;
        while (done < bytes.size()) {
            {
                CoreLock lock;
                if (!pcb_)
                    throw DeviceError(LOST_PHONE_TEXT);
                const std::size_t room = std::min<std::size_t>(tcp_sndbuf(pcb_), 0xFFFF);
                const auto n = static_cast<u16_t>(std::min(room, bytes.size() - done));
                if (n > 0 && tcp_write(pcb_, bytes.data() + done, n, TCP_WRITE_FLAG_COPY) == ERR_OK)
                    done += n;
                tcp_output(pcb_);
            }
            if (done < bytes.size())
                co_await wait_change(deadline);
        }
    }

    // A reader waiting on the loop sees the end of the stream.
    void close() override {
        {
            CoreLock lock;
            detach_locked();
        }
        {
            std::lock_guard lock(mutex_);
            eof_ = true;
        }
        wake_.cancel();
    }

  private:
    void detach_locked() {
        if (!pcb_)
            return;
        tcp_arg(pcb_, nullptr);
        tcp_recv(pcb_, nullptr);
        tcp_sent(pcb_, nullptr);
        tcp_err(pcb_, nullptr);
        if (tcp_close(pcb_) != ERR_OK)
            tcp_abort(pcb_);
        pcb_ = nullptr;
    }

    // Waits until a callback reports something or the deadline passes.
    awaitable<void> wait_change(Deadline deadline) {
        wake_.expires_at(deadline);
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && deadline != never())
            throw DeviceError(SLOW_PHONE_TEXT);
    }

    // From the stack's thread: the loop looks again.
    void notify() {
        asio::post(executor_, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->wake_.cancel();
        });
    }

    static err_t on_connected(void* arg, tcp_pcb*, err_t) {
        auto* self = static_cast<TcpConnection*>(arg);
        {
            std::lock_guard lock(self->mutex_);
            self->connected_ = true;
        }
        self->notify();
        return ERR_OK;
    }

    static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
        auto* self = static_cast<TcpConnection*>(arg);
        {
            std::lock_guard lock(self->mutex_);
            if (!p) {
                self->eof_ = true;
            } else {
                const std::size_t at = self->inbox_.size();
                self->inbox_.resize(at + p->tot_len);
                pbuf_copy_partial(p, self->inbox_.data() + at, p->tot_len, 0);
                tcp_recved(pcb, p->tot_len);
                pbuf_free(p);
            }
        }
        self->notify();
        return ERR_OK;
    }

    static err_t on_sent(void* arg, tcp_pcb*, u16_t) {
        static_cast<TcpConnection*>(arg)->notify();
        return ERR_OK;
    }

    // The stack has freed the connection already (reset, abort, time-out).
    static void on_err(void* arg, err_t) {
        auto* self = static_cast<TcpConnection*>(arg);
        self->pcb_ = nullptr;
        {
            std::lock_guard lock(self->mutex_);
            self->failed_ = true;
        }
        self->notify();
    }

    asio::any_io_executor executor_;
    asio::steady_timer wake_;  // used on the loop only
    tcp_pcb* pcb_ = nullptr;   // guarded by the core lock
    std::mutex mutex_;         // guards what follows
    std::string inbox_;
    bool connected_ = false;
    bool eof_ = false;
    bool failed_ = false;
};

class LwipTunnelNetwork : public TunnelNetwork,
                          public std::enable_shared_from_this<LwipTunnelNetwork> {
  public:
    LwipTunnelNetwork(asio::any_io_executor executor, PacketSink sink)
        : executor_(executor), sink_(std::move(sink)) {}
    ~LwipTunnelNetwork() override { shutdown(); }

    void bring_up(const std::string& address) {
        start_stack();
        ip6_addr_t own{};
        if (!ip6addr_aton(address.c_str(), &own))
            throw DeviceError("The phone gave the tunnel an unreadable address: " + address);
        CoreLock lock;
        if (!netif_add_noaddr(&netif_, this, &LwipTunnelNetwork::init, &LwipTunnelNetwork::input))
            throw DeviceError("Could not open the tunnel interface.");
        s8_t index = -1;
        if (netif_add_ip6_address(&netif_, &own, &index) != ERR_OK || index < 0) {
            netif_remove(&netif_);
            throw DeviceError("Could not open the tunnel interface.");
        }
        // The phone assigned the address: no duplicate detection.
        netif_ip6_addr_set_state(&netif_, index, IP6_ADDR_PREFERRED);
        netif_set_up(&netif_);
        netif_set_link_up(&netif_);
        added_ = true;
    }

    void receive_packet(std::string_view packet) override {
        if (packet.size() > 0xFFFF)
            return;  // larger than the stack's buffers can say; the phone resends smaller
        CoreLock lock;
        if (!added_)
            return;
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
        if (!p)
            return;  // dropped, as a router would; TCP sends it again
        pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
        // Handled right here under the lock, so nothing queued in the stack
        // refers to this interface once it is removed.
        if (netif_.input(p, &netif_) != ERR_OK)
            pbuf_free(p);
    }

    awaitable<std::shared_ptr<ByteStream>> connect(std::string address, std::uint16_t port,
                                                   std::chrono::milliseconds timeout) override {
        ip_addr_t target{};
        if (!ipaddr_aton(address.c_str(), &target))
            throw DeviceError("The phone gave an unreadable address: " + address);
        {
            CoreLock lock;
            if (!added_)
                throw DeviceError(LOST_PHONE_TEXT);
        }
        auto connection = std::make_shared<TcpConnection>(executor_);
        connection->start(target, port);
        co_await connection->wait_connected(std::chrono::steady_clock::now() + timeout);
        co_return connection;
    }

    void shutdown() override {
        CoreLock lock;
        if (!added_)
            return;
        added_ = false;
        // Aborts every connection using the interface's address.
        netif_remove(&netif_);
    }

  private:
    static err_t init(netif* n) {
        n->name[0] = 'w';
        n->name[1] = 't';
        n->mtu = INTERFACE_MTU;
        n->output_ip6 = &LwipTunnelNetwork::output;
        n->flags = 0;  // no link layer, no ARP
        return ERR_OK;
    }

    static err_t input(pbuf* p, netif* n) { return ip_input(p, n); }

    // On the stack's thread, for every packet it sends into the tunnel.
    static err_t output(netif* n, pbuf* p, const ip6_addr_t*) {
        auto* self = static_cast<LwipTunnelNetwork*>(n->state);
        std::string packet(p->tot_len, '\0');
        pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
        asio::post(self->executor_, [weak = self->weak_from_this(), packet = std::move(packet)] {
            if (auto alive = weak.lock())
                alive->sink_(packet);
        });
        return ERR_OK;
    }

    asio::any_io_executor executor_;
    PacketSink sink_;
    netif netif_{};
    bool added_ = false;  // guarded by the core lock
};

}  // namespace

std::shared_ptr<TunnelNetwork> TunnelNetwork::create(asio::any_io_executor executor,
                                                     const std::string& address,
                                                     PacketSink send_packet) {
    auto interface = std::make_shared<LwipTunnelNetwork>(executor, std::move(send_packet));
    interface->bring_up(address);
    return interface;
}

}  // namespace wandrel::device
