#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/device/wire/byte_stream.hpp"
#include "backend/device/wire/cdtunnel.hpp"

namespace wandrel::testing {

// A kernel TCP connection to [::1]:`port`, standing for a service port
// inside the tunnel.
boost::asio::awaitable<std::shared_ptr<device::ByteStream>> connect_loopback(std::uint16_t port);

// What the phone-side fakes saw, in arrival order, from all their threads.
class Journal {
  public:
    void add(std::string line);
    std::vector<std::string> lines();
    // Waits (a little) until `line` has been added `times` times.
    bool wait_for(const std::string& line, std::size_t times = 1);
    void clear();

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A listening TCP socket on the phone's side of the tunnel, served by one
// thread per connection.
class PhoneServer {
  public:
    PhoneServer(const std::string& address, std::uint16_t port);
    virtual ~PhoneServer();
    std::uint16_t port() const { return port_; }

  protected:
    virtual void serve(int fd) = 0;
    void start();
    void stop();

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// The phone's service discovery. It sends its SETTINGS as soon as the
// client's preface is in, checks the client's HTTP/2 opening frame by frame
// (SETTINGS first, the XPC init messages on streams 1 and 3 in the order the
// phone's daemons expect) and hangs up on a wrong one, as the phone does. A
// message carrying data before the client acknowledged the SETTINGS, or no
// acknowledgement within 3 s, ends the connection with a GOAWAY. Then it
// sends its handshake listing `services`. The developer instruments are listed only
// when the image was mounted before the connection was opened.
class FakeDiscovery : public PhoneServer {
  public:
    struct Options {
        std::function<bool()> image_mounted;  // none: always mounted
        bool hang_up = false;                 // refuses every connection
        bool withholds_settings = false;      // never starts HTTP/2
        // The features a service lists in its properties, by service.
        std::map<std::string, std::vector<std::string>> features;
    };
    FakeDiscovery(const std::string& address, std::uint16_t port,
                  std::map<std::string, std::uint16_t> services, Journal& journal, Options options);
    FakeDiscovery(const std::string& address, std::uint16_t port,
                  std::map<std::string, std::uint16_t> services, Journal& journal)
        : FakeDiscovery(address, port, std::move(services), journal, Options{}) {}
    ~FakeDiscovery() override;

  private:
    void serve(int fd) override;
    std::map<std::string, std::uint16_t> services_;
    Journal& journal_;
    Options options_;
};

// The developer instruments: DTX from the first byte (a connection that
// starts with anything else, such as a lockdown-style plist, is dropped).
// Every call is written to the journal as "dtx <channel> <selector>
// <arguments as JSON>"; calls that want a reply get an empty one. Its first
// message is a call of its own that wants an answer, its published
// capabilities; it notes "dtx answered" when the client acknowledges it. A
// channel asked for before it published them is refused.
class FakeInstruments : public PhoneServer {
  public:
    struct Options {
        bool refuse_channels = false;         // requests for a channel get an error
        bool withholds_capabilities = false;  // never publishes them
        // The first connection is ended by the phone right after it answered
        // its first position; later ones stay.
        bool ends_first_connection = false;
    };
    FakeInstruments(const std::string& address, Journal& journal, Options options);
    FakeInstruments(const std::string& address, Journal& journal)
        : FakeInstruments(address, journal, Options{}) {}
    ~FakeInstruments() override;

  private:
    void serve(int fd) override;
    Journal& journal_;
    Options options_;
    std::atomic<bool> ended_one_{false};
};

// The phone's cryptexd: one routine per RemoteXPC connection (the same
// opening and SETTINGS rule as the service discovery's), answered on stream 3, after which it
// hangs up. It plays copy-installed, read-personalization-id, get-nonce (by
// nonce-domain handle) and install, whose five files arrive on streams of
// their own; it enforces HTTP/2 flow control on them (a 64 KiB window it
// widens only as it reads, frames of at most 16 KiB) and refuses a ticket
// other than the one the fake signing server makes for its nonce and chip
// (cryptex_ticket), a missing or short file, and int64 numbers where uint64
// ones belong. Each file's transfer is acknowledged once its bytes are in.
// Each routine is journaled as "cryptexd <routine>" (refusals
// as "cryptexd refused <routine>: <reason>").
// The phone's identifiers as read-personalization-id gives them: besides its
// chip, board and ECID, the chip family, type and product class of the
// cryptex image it takes (those of every image published so far).
struct CryptexChip {
    std::uint64_t chip = 0x8150;
    std::uint64_t board = 0x1A;
    std::uint64_t ecid = 0x2B3C4D5E6F;
    std::uint64_t family = 0xFF10;
    std::uint64_t type = 3;
    std::uint64_t product_class = 0xF2;
};

// Where the phone cuts off an install, and how. Past its first window the
// phone widens none beyond the step, so the client waits right there when
// the cut comes: a reset of the step's stream (code 5; stream 1 for the
// request and the answer), a GOAWAY (code 2), or the connection closed.
// After resetting a stream the client still sends on, the phone reads on
// until the client hangs up; otherwise it hangs up itself.
struct CryptexdCut {
    enum class Stage { request, opening, data, end, answer };
    enum class How { reset_stream, goaway, close };
    Stage stage = Stage::request;
    std::uint64_t file = 1;  // transfer id, 1 to 5
    std::uint64_t byte = 0;  // data: once it has this many bytes of the file
    How how = How::reset_stream;
};

class FakeCryptexd : public PhoneServer {
  public:
    FakeCryptexd(const std::string& address, Journal& journal, CryptexChip chip = {},
                 std::uint64_t nonce_domain = 4);
    ~FakeCryptexd() override;

    // Whether the developer image is installed; the service discovery lists
    // the instruments from then on.
    bool installed() const { return installed_; }
    void set_installed(bool on) { installed_ = on; }
    // The nonce get-nonce gives, 48 bytes.
    std::string nonce() const;
    // Each get-nonce is followed by a new nonce (as after a reboot), so a
    // ticket for the nonce given is stale by the install.
    void set_rolls_nonce(bool on) { rolls_nonce_ = on; }
    // The phone names itself in a Cryptex1 request by chip and ECID.
    std::string udid() const;
    // Bytes of the image file the last install got.
    std::string installed_image();
    // Every install from now on is cut off there (none: completed).
    void cut_installs_at(std::optional<CryptexdCut> cut);
    // Called on the phone's thread as an install completes.
    void on_install(std::function<void()> done);

  private:
    void serve(int fd) override;
    Journal& journal_;
    CryptexChip chip_;
    std::uint64_t nonce_domain_;
    std::atomic<bool> installed_{false};
    std::atomic<bool> rolls_nonce_{false};
    std::atomic<int> nonce_seed_{0x40};
    std::mutex mutex_;
    std::string image_;
    std::optional<CryptexdCut> cut_;
    std::function<void()> on_install_;
};

// The CoreDeviceProxy service behind the fake usbmuxd: TLS that demands the
// pair record's host certificate, the tunnel handshake, then IPv6 packets
// relayed to and from a TUN device.
class FakeCoreDeviceProxy {
  public:
    struct Setup {
        int tun_fd = -1;
        std::string server_certificate;  // PEM
        std::string server_key;
        std::string expected_client_certificate;
        device::cdtunnel::Parameters answer;
        bool refuse_handshake = false;
    };
    FakeCoreDeviceProxy(Setup setup, Journal& journal);
    ~FakeCoreDeviceProxy();

    // For FakeUsbmuxd::set_core_device_proxy: serves one connection.
    void serve(int fd);
    // The phone drops the tunnel (as with the cable pulled, or as iOS 26.5
    // was seen to do a few seconds after opening one).
    void cut();
    // Refuses the handshake of the tunnels asked for from now on.
    void refuse_from_now(bool on) { refusing_ = on; }
    // How many tunnels it has opened (handshakes answered).
    int tunnels() const { return tunnels_; }
    // The phone's ports whose connection's end (FIN or RST from the host)
    // came through a tunnel before that tunnel closed, in order.
    std::vector<std::uint16_t> ends_carried() const;

  private:
    Setup setup_;
    Journal& journal_;
    std::atomic<int> current_{-1};
    std::atomic<bool> refusing_{false};
    std::atomic<int> tunnels_{0};
    mutable std::mutex ends_mutex_;
    std::vector<std::uint16_t> ends_carried_;
};

}  // namespace wandrel::testing
