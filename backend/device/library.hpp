#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace wandrel::device {

// What the bridge needs of the phone's protocols. Every operation completes
// on the server's event loop; failures are DeviceError or one of its kinds.

// A phone plugged in or pulled out, as usbmuxd tells its listeners.
struct DeviceEvent {
    // `listening` comes first, once usbmuxd has taken the subscription.
    enum class Kind { listening, attached, detached };
    Kind kind = Kind::attached;
    std::string serial;
    std::string connection;  // "USB", "Network"; empty for a detach
};

struct UsbmuxEntry {
    std::string serial;
    std::string connection;  // "USB", "Network", ...
};

// Sets and clears the simulated position: the legacy service and the modern
// location channel alike.
class LocationSimulation {
  public:
    virtual ~LocationSimulation() = default;
    virtual boost::asio::awaitable<void> set(double lat, double lon) = 0;
    virtual boost::asio::awaitable<void> clear() = 0;
};

// Bytes of the disk image sent to the phone so far, of all; called on the
// event loop, a few times a second while the upload runs.
using UploadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How the developer disk image reaches a phone: its image mounter over
// lockdown, or (iOS 17.4 and later, for phones the personalized image does
// not list) its cryptexd through the tunnel.
enum class ImageRoute { mounter, cryptex };

// Where a phone stands with its developer disk image.
struct ImageStatus {
    bool mounted = false;
    // Which image a mount would use ("the developer disk image for iOS 16.4",
    // "the personalized developer disk image"); empty when none is here.
    std::string present;
    // From iOS 17: whether the phone kept a signature for the image here
    // (none: not known, no image here or one is mounted already).
    std::optional<bool> kept_ticket;
    // From iOS 17: the route the image would take, and why (or, with no
    // route, why none serves the phone).
    std::optional<ImageRoute> route;
    std::string route_note;
};

class PhoneTunnel;

// A paired lockdown client, and what is reached through it. One client
// starts as many of the phone's services as a connect needs.
class Lockdown {
  public:
    virtual ~Lockdown() = default;
    // One of the phone's lockdown values (in the default domain), or `fallback`.
    virtual boost::asio::awaitable<std::string> value(std::string key, std::string fallback) = 0;
    virtual boost::asio::awaitable<std::string> ios_version() = 0;
    // Mounts the developer disk image the phone's version needs (Xcode's
    // image before iOS 17, the personalized one from 17 on). Completes once
    // an image is mounted; AlreadyMountedError when one was. A phone the
    // personalized image does not list gets nothing mounted here and the
    // answer ImageRoute::cryptex: its tunnel installs the image.
    virtual boost::asio::awaitable<ImageRoute> mount_image(UploadProgress progress) = 0;
    virtual boost::asio::awaitable<ImageStatus> image_status() = 0;
    // The Developer Mode switch: none on phones before iOS 16, which have none.
    virtual boost::asio::awaitable<std::optional<bool>> developer_mode() = 0;
    // Makes the switch visible under Settings → Privacy & Security, where a
    // phone never used for development hides it.
    virtual boost::asio::awaitable<void> reveal_developer_mode() = 0;
    // The developer simulate-location service (before iOS 17). Each set and
    // clear reaches it on a connection of its own, closed once written, so
    // nothing of it stays open between them and it needs no closing.
    virtual boost::asio::awaitable<std::shared_ptr<LocationSimulation>>
    simulate_location_service() = 0;
    // The tunnel of iOS 17.4 and later, whose CoreDeviceProxy service is
    // started through this client when it opens (after the image is
    // mounted). Close the tunnel before this client.
    virtual std::shared_ptr<PhoneTunnel> create_tunnel() = 0;
    virtual boost::asio::awaitable<void> close() = 0;
};

class LocationChannel : public LocationSimulation {
  public:
    virtual boost::asio::awaitable<void> enter() = 0;
    virtual boost::asio::awaitable<void> leave() = 0;
};

class InstrumentsChannel {
  public:
    virtual ~InstrumentsChannel() = default;
    virtual boost::asio::awaitable<void> enter() = 0;
    virtual boost::asio::awaitable<void> leave() = 0;
    virtual std::shared_ptr<LocationChannel> location_channel() = 0;
    // Called once, on the event loop, when the phone ends the connection
    // (never after leave()). A channel that cannot tell never calls it.
    virtual void on_ended(std::function<void()> /*listener*/) {}
};

// The userspace tunnel to a phone on iOS 17.4 or later, with the phone's
// service discovery inside it.
class PhoneTunnel {
  public:
    virtual ~PhoneTunnel() = default;
    // Opens the tunnel and reads the services the phone lists; mount the
    // developer disk image before, or the instruments are not among them.
    virtual boost::asio::awaitable<void> open() = 0;
    // Installs the developer disk image as a cryptex through the phone's
    // cryptexd (nothing when cryptexd lists it installed already), then reads
    // the services again, once more on a fresh tunnel when the instruments
    // are missing from them. After open().
    virtual boost::asio::awaitable<void> install_image(UploadProgress progress) = 0;
    // The developer instruments the service discovery listed.
    virtual std::shared_ptr<InstrumentsChannel> create_instruments() = 0;
    // Called once, on the event loop, when the phone ends the open tunnel
    // (never after close()): every connection through it has ended too. A
    // tunnel that cannot tell never calls it.
    virtual void on_ended(std::function<void()> /*listener*/) {}
    virtual boost::asio::awaitable<void> close() = 0;
};

class DeviceLibrary {
  public:
    virtual ~DeviceLibrary() = default;

    // The demo's phones: they take every position and have nothing to set
    // up or report.
    virtual bool imaginary() const { return false; }
    // A phone that stays connected whatever is pressed (the demo's own).
    virtual bool keeps_session(const std::string& /*serial*/) const { return false; }

    virtual boost::asio::awaitable<std::vector<UsbmuxEntry>> list_devices() = 0;
    // Pairs automatically when the phone is not paired yet. With no
    // connection type the library chooses.
    virtual boost::asio::awaitable<std::shared_ptr<Lockdown>> open_lockdown(
        std::string serial, std::optional<std::string> connection) = 0;
    // Phones plugged in and pulled out, as follow_usbmuxd reports them.
    virtual boost::asio::awaitable<void> follow_devices(
        std::function<void(const DeviceEvent&)> on_event) = 0;
};

}  // namespace wandrel::device
