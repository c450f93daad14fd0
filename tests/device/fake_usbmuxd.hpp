#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "tests/support/loopback_listener.hpp"

namespace wandrel::testing {

// One phone as the fake usbmuxd shows it, with the behaviour of its
// lockdown service, image mounter and simulate-location service.
struct FakePhone {
    std::string serial;
    std::string connection = "USB";
    std::string ios = "16.7.2";
    std::string name = "Test iPhone";
    std::string model = "iPhone10,4";
    // What lockdown (ChipID, BoardId) and the image mounter identify it by.
    std::uint64_t chip_id = 0x8110;
    std::uint64_t board_id = 0x0C;
    bool paired = true;          // a pair record exists
    std::string lockdown_error;  // every GetValue answers with this Error
    std::string session_error;   // StartSession answers with this Error
    bool developer_mode = true;  // off: developer services are refused
    bool image_mounted = false;  // an image is mounted from the start
    // LookupImage answers an empty signature even for a mounted image (newer
    // iOS); CopyDevices still lists it.
    bool lookup_hides_mounted = false;
    std::string mount_error;        // MountImage answers with this Error
    bool hold_device_name = false;  // the DeviceName answer waits for release()
    // The pair record's host identity (PEM); without it the record has none.
    std::string host_certificate;
    std::string host_private_key;
    bool core_device_proxy = false;  // offers the iOS 17.4+ tunnel service
    std::string kept_ticket;         // a personalization the phone kept
    std::string proxy_error;         // starting the tunnel service answers this Error
};

// A usbmuxd on 127.0.0.1 that speaks the plist protocol (16-byte
// little-endian header, XML payload) and plays the phone's services itself
// on the connections that a Connect turns into pipes.
class FakeUsbmuxd {
  public:
    FakeUsbmuxd();
    ~FakeUsbmuxd();
    FakeUsbmuxd(const FakeUsbmuxd&) = delete;
    FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

    // The value for USBMUXD_SOCKET_ADDRESS.
    std::string address() const;
    // Ends every connection and waits for their handlers to return, so that
    // what the handlers use may go after it. Idempotent; the destructor
    // calls it.
    void stop();

    // The phones attached from now on. Listeners hear a detach for each phone
    // that went and an attach for each that came; a phone keeps its device
    // number while it stays.
    void set_phones(std::vector<FakePhone> phones);
    // Ends every listening connection, as a usbmuxd restart does.
    void drop_listeners();
    int listener_count();
    // Whether the Developer Mode switch was revealed on the phone.
    bool developer_mode_revealed(const std::string& serial);

    // Plays the CoreDeviceProxy service on a connection (the handler owns
    // the descriptor and returns when done).
    using ServiceHandler = std::function<void(int fd, const FakePhone& phone)>;
    void set_core_device_proxy(ServiceHandler handler);

    // Every command the simulate-location service took, per serial. It
    // takes one per connection and refuses (resets) the connection on a
    // second one.
    std::string location_bytes(const std::string& serial);
    // Waits until the phone's location service has taken `count` commands
    // in all, or refused one; whether it took them without a refusal.
    bool wait_for_location_commands(const std::string& serial, std::size_t count);
    // The mounter's commands and the lockdown requests, in arrival order.
    std::vector<std::string> journal();
    // Bytes of the image uploaded, per serial.
    std::string uploaded_image(const std::string& serial);
    // Whether the phone has an image mounted (from the start or since).
    bool image_mounted(const std::string& serial);

    // Ends every lockdown connection open now, as the phone does with one
    // that has been quiet for a minute.
    void end_lockdown_sessions();

    // Whether an answer is being held back, and letting it go.
    bool holding();
    void release();

  private:
    void serve(int fd);
    void serve_lockdown(int fd, const FakePhone& phone);
    void serve_lockdown_session(int fd, const FakePhone& phone);
    void serve_mounter(int fd, const FakePhone& phone);
    void serve_location(int fd, const FakePhone& phone);
    void serve_amfi(int fd, const FakePhone& phone);
    bool find_phone(int device_id, FakePhone& out);
    // Under mutex_: tells every listener, dropping those that are gone.
    void announce_locked(plist_t message);
    int id_locked(const std::string& serial);
    void note(std::string line);

    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool holding_ = false;
    bool released_ = false;
    std::vector<FakePhone> phones_;
    std::map<std::string, int> ids_;
    int next_id_ = 1;
    std::vector<int> listeners_;
    std::vector<int> lockdown_fds_;
    std::map<std::string, bool> revealed_;
    ServiceHandler core_device_proxy_;
    std::map<std::string, std::string> location_bytes_;
    std::map<std::string, std::size_t> location_commands_;
    std::map<std::string, bool> location_refused_;
    std::condition_variable location_cv_;
    std::map<std::string, std::string> uploads_;
    std::map<std::string, bool> mounted_;
    std::vector<std::string> journal_;
    // Last, so that it starts once all the rest is there and stops first.
    LoopbackListener loopback_;
};

}  // namespace wandrel::testing
