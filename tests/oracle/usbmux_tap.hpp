#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_listener.hpp"

namespace wandrel::oracle {

// A relay on 127.0.0.1 between libimobiledevice and a usbmuxd that notes the
// image mounter's commands our client writes. Once a usbmuxd Connect has
// turned a connection into a pipe, the client's bytes are length-framed
// plists (the fakes answer without TLS); the raw image after ReceiveBytes
// is skipped.
class UsbmuxTap {
  public:
    struct Command {
        int connection = 0;  // which mounter connection, from 1
        std::string xml;     // the whole request as an XML plist
    };

    explicit UsbmuxTap(std::string upstream_host, int upstream_port);
    ~UsbmuxTap();
    UsbmuxTap(const UsbmuxTap&) = delete;
    UsbmuxTap& operator=(const UsbmuxTap&) = delete;

    // The value for USBMUXD_SOCKET_ADDRESS.
    std::string address() const { return loopback_.address(); }
    std::vector<Command> commands();

  private:
    void relay(int client);
    // Reads the client's side of one connection; returns when it ends.
    void watch(int client, int upstream);

    std::string upstream_host_;
    int upstream_port_;
    std::mutex mutex_;
    std::vector<Command> commands_;
    int connections_ = 0;
    // Last, so that it starts once all the rest is there and stops first.
    testing::LoopbackListener loopback_;
};

}  // namespace wandrel::oracle
