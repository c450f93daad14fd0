#include "backend/device/core_device/phone_tunnel.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "backend/common/log.hpp"
#include "backend/device/core_device/cryptexd.hpp"
#include "backend/device/core_device/instruments.hpp"
#include "backend/device/core_device/remote_discovery.hpp"
#include "backend/device/failure.hpp"

namespace wandrel::device {

namespace {

using boost::asio::awaitable;

constexpr auto TUNNEL_TIME = std::chrono::seconds(15);
constexpr logging::Logger tunnel_log{"wandrel.device.modern"};

class CoreDevicePhoneTunnel : public PhoneTunnel {
  public:
    CoreDevicePhoneTunnel(WorkerPool& workers, ProxyOpener open_proxy, xpc::Uuid host,
                          DiskImageSettings images)
        : workers_(workers),
          open_proxy_(std::move(open_proxy)),
          host_(host),
          images_(std::move(images)) {}
    ~CoreDevicePhoneTunnel() override {
        if (tunnel_)
            tunnel_->on_lost(nullptr);
    }

    awaitable<void> open() override {
        ProxySocket opened = co_await workers_.offload([this] { return open_proxy_(); });
        const auto deadline = std::chrono::steady_clock::now() + TUNNEL_TIME;
        tunnel_ = co_await CoreDeviceProxyLink::open(opened.fd, opened.identity, deadline);
        tunnel_->on_lost([this] {
            tunnel_log.debug("tunnel: the phone ended it");
            if (on_ended_)
                on_ended_();
        });
        const cdtunnel::Parameters& tunnel = tunnel_->parameters();
        tunnel_log.debug("tunnel open: we are " + tunnel.address + ", the phone " +
                         tunnel.server_address + ", service discovery on port " +
                         std::to_string(tunnel.rsd_port) + ", mtu " + std::to_string(tunnel.mtu));
        try {
            co_await read_services(deadline);
        } catch (...) {
            // Nothing stays open when the opening fails.
            if (discovery_)
                discovery_->close();
            tunnel_->close();
            throw;
        }
    }

    awaitable<void> install_image(UploadProgress progress) override {
        std::string listed;
        for (const std::string& feature : services_.features_of(CRYPTEXD_SERVICE))
            listed += " " + feature;
        tunnel_log.debug(std::string("cryptexd ") +
                         (services_.port_of(CRYPTEXD_SERVICE) ? "listed" : "not listed") +
                         (listed.empty() ? "" : ", offering" + listed));
        const std::uint16_t port = cryptexd_port(services_);
        const CryptexImage image = co_await load_image();
        Cryptexd cryptexd(connector(), port);
        SigningServer signing{images_.signing_url, images_.post};
        co_await install_ddi_cryptex(cryptexd, image, std::move(signing), std::move(progress));
        // The developer services are listed only to a discovery opened
        // after the install.
        if (discovery_)
            discovery_->close();
        discovery_.reset();
        const auto deadline = std::chrono::steady_clock::now() + TUNNEL_TIME;
        co_await read_services(deadline);
        if (services_.port_of(INSTRUMENTS_SERVICE))
            co_return;
        // Nothing public shows whether a phone lists them on the tunnel the
        // install ran in (the libraries' tools open a tunnel per step): a
        // fresh tunnel, once, reads the list anew.
        tunnel_log.info(
            "the instruments are missing after the cryptex install; opening a fresh tunnel");
        // Whoever listens for the tunnel's end hears the fresh one's.
        std::function<void()> listener = on_ended_;
        co_await close();
        on_ended_ = std::move(listener);
        std::exception_ptr failure;
        try {
            co_await open();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // open() closed what it had opened.
            tunnel_.reset();
            discovery_.reset();
            std::rethrow_exception(failure);
        }
        if (!services_.port_of(INSTRUMENTS_SERVICE))
            throw DeviceError(
                FailureKind::instruments_missing,
                "The phone took the developer disk image but lists no developer instruments, "
                "not even on a fresh tunnel. Unplug the phone, plug it in again and retry; "
                "restart the phone if that does not help.");
    }

    std::shared_ptr<InstrumentsChannel> create_instruments() override {
        const auto port = services_.port_of(INSTRUMENTS_SERVICE);
        ServiceConnector connect = connector();
        return make_instruments_channel(
            [connect, port](std::uint16_t p) -> awaitable<std::shared_ptr<ByteStream>> {
                // The image was mounted before the list was read, so this is
                // not the usual missing image or Developer Mode.
                if (!port)
                    throw DeviceError(FailureKind::instruments_missing,
                                      "The phone does not list its developer instruments although "
                                      "the disk image is mounted. Unplug the phone, plug it in "
                                      "again and retry; restart the phone if that does not help.");
                return connect(p);
            },
            port.value_or(0));
    }

    void on_ended(std::function<void()> listener) override { on_ended_ = std::move(listener); }

    awaitable<void> close() override {
        on_ended_ = nullptr;
        auto tunnel = std::exchange(tunnel_, nullptr);
        if (!tunnel)
            co_return;
        if (auto discovery = std::exchange(discovery_, nullptr))
            discovery->close();
        co_await tunnel->flush(std::chrono::milliseconds(500));
        tunnel->close();
    }

  private:
    // Not a coroutine: g++ 12 miscopies what a lambda captures inside one.
    awaitable<CryptexImage> load_image() {
        return workers_.offload([folder = images_.folder] { return load_cryptex_image(folder); });
    }

    // Connections to the phone's services while the tunnel lasts.
    ServiceConnector connector() const {
        std::weak_ptr<CoreDeviceProxyLink> tunnel = tunnel_;
        return [tunnel](std::uint16_t port) -> awaitable<std::shared_ptr<ByteStream>> {
            auto live = tunnel.lock();
            if (!live || live->lost())
                throw DeviceError(LOST_PHONE_TEXT);
            return live->connect(port);
        };
    }

    // Opens the service discovery and reads the services it lists.
    awaitable<void> read_services(ByteStream::Deadline deadline) {
        discovery_ = std::make_shared<DiscoveryConnection>(
            co_await tunnel_->connect(tunnel_->parameters().rsd_port), host_);
        services_ = co_await discovery_->open(deadline);
        const auto instruments = services_.port_of(INSTRUMENTS_SERVICE);
        tunnel_log.debug("service discovery lists " + std::to_string(services_.ports.size()) +
                         " services; the instruments " +
                         (instruments ? "on port " + std::to_string(*instruments) : "missing"));
    }

    WorkerPool& workers_;
    ProxyOpener open_proxy_;
    xpc::Uuid host_;
    DiskImageSettings images_;
    std::shared_ptr<CoreDeviceProxyLink> tunnel_;
    std::shared_ptr<DiscoveryConnection> discovery_;
    ServicePorts services_;
    std::function<void()> on_ended_;
};

}  // namespace

std::shared_ptr<PhoneTunnel> make_phone_tunnel(WorkerPool& workers, ProxyOpener open_proxy,
                                               xpc::Uuid host, DiskImageSettings images) {
    return std::make_shared<CoreDevicePhoneTunnel>(workers, std::move(open_proxy), host,
                                                   std::move(images));
}

}  // namespace wandrel::device
