#include "tests/oracle/usbmux_tap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <plist/plist.h>

#include "backend/device/wire/plist_tools.hpp"
#include "backend/device/wire/wire_bytes.hpp"

namespace wandrel::oracle {

using namespace wandrel::device;

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

Plist parse(std::string_view bytes) {
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    return Plist(raw);
}

}  // namespace

UsbmuxTap::UsbmuxTap(std::string upstream_host, int upstream_port)
    : upstream_host_(std::move(upstream_host)),
      upstream_port_(upstream_port),
      loopback_([this](int client) { relay(client); }) {}

UsbmuxTap::~UsbmuxTap() {
    loopback_.stop();
}

std::vector<UsbmuxTap::Command> UsbmuxTap::commands() {
    std::lock_guard lock(mutex_);
    return commands_;
}

void UsbmuxTap::relay(int client) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
    ::inet_pton(AF_INET, upstream_host_.c_str(), &a.sin_addr);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(upstream);
        return;
    }
    // The answers go back untouched on a thread of their own. Stopping ends
    // the client's side, and with it both directions.
    std::thread back([client, upstream] {
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(upstream, buf, sizeof buf, 0)) > 0)
            if (!write_all(client, buf, static_cast<std::size_t>(n)))
                break;
        ::shutdown(client, SHUT_RDWR);
    });
    watch(client, upstream);
    ::shutdown(upstream, SHUT_RDWR);
    back.join();
    ::close(upstream);
}

void UsbmuxTap::watch(int client, int upstream) {
    std::string pending;
    bool piped = false;        // past a usbmuxd Connect
    std::size_t raw_left = 0;  // image bytes still to pass unread
    int connection = 0;        // this pipe's number among mounter connections
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        pending.append(buf, static_cast<std::size_t>(n));
        for (;;) {
            if (raw_left > 0) {
                const std::size_t skip = std::min(raw_left, pending.size());
                pending.erase(0, skip);
                raw_left -= skip;
                if (raw_left > 0)
                    break;
            }
            if (!piped) {
                // usbmuxd: a 16-byte little-endian header, then a plist.
                if (pending.size() < 16 || pending.size() < le32(pending, 0))
                    break;
                const std::size_t size = le32(pending, 0);
                Plist message = parse(std::string_view(pending).substr(16, size - 16));
                pending.erase(0, size);
                if (plist_text(message.get(), "MessageType") == "Connect")
                    piped = true;
                continue;
            }
            if (pending.size() < 4)
                break;
            const std::size_t size = 4 + wire::get_be<std::uint32_t>(pending, 0);
            if (pending.size() < size)
                break;
            Plist message = parse(std::string_view(pending).substr(4, size - 4));
            pending.erase(0, size);
            const std::string command = plist_text(message.get(), "Command");
            if (command.empty())
                continue;  // lockdown's requests
            {
                std::lock_guard lock(mutex_);
                if (connection == 0)
                    connection = ++connections_;
                commands_.push_back({connection, plist_xml(message.get())});
            }
            if (command == "ReceiveBytes") {
                plist_t size_node = plist_dict_get_item(message.get(), "ImageSize");
                std::uint64_t image = 0;
                if (size_node && plist_get_node_type(size_node) == PLIST_UINT)
                    plist_get_uint_val(size_node, &image);
                raw_left = image;
            }
        }
        // Passed on only once noted: the answer, and the client's end after
        // it, never come before the command is in the list.
        if (!write_all(upstream, buf, static_cast<std::size_t>(n)))
            return;
    }
}

}  // namespace wandrel::oracle
