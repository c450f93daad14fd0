#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/device/cdtunnel.hpp"

namespace wandrel::testing {

// What the phone-side fakes saw, in arrival order, from all their threads.
class Journal {
  public:
    void add(std::string line);
    std::vector<std::string> lines();
    // Waits (a little) until `line` has been added.
    bool wait_for(const std::string& line);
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

// The phone's service discovery. It checks the client's HTTP/2 opening
// frame by frame (the preface, SETTINGS first, the XPC init messages on
// streams 1 and 3 in the order the phone's daemons expect) and hangs up on a
// wrong one, as the phone does. Then it sends its SETTINGS, waits for their
// acknowledgement (one sent before them ends the connection), and sends its
// handshake listing `services`. The developer instruments are listed only
// when the image was mounted before the connection was opened.
class FakeDiscovery : public PhoneServer {
  public:
    struct Options {
        std::function<bool()> image_mounted;  // none: always mounted
        bool hang_up = false;                 // refuses every connection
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
// <arguments as JSON>"; calls that want a reply get an empty one. It starts
// one call of its own that wants an answer, and notes "dtx answered" when
// the client acknowledges it.
class FakeInstruments : public PhoneServer {
  public:
    // `refuse_channels`: requests for a channel are answered with an error.
    FakeInstruments(const std::string& address, Journal& journal, bool refuse_channels = false);
    ~FakeInstruments() override;

  private:
    void serve(int fd) override;
    Journal& journal_;
    bool refuse_channels_;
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
    // The phone drops the tunnel (cable pulled).
    void cut();

  private:
    Setup setup_;
    Journal& journal_;
    std::atomic<int> current_{-1};
};

}  // namespace wandrel::testing
