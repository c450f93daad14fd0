/*
 * Gives the calling process a network of its own and opens TUN devices in it. The namespace is
 * entered once, and the outcome is kept in one shared string, empty for success, which callers can
 * read before they open a device. A device is created first, then given its IPv6 address by
 * interface index, then raised. Failed ioctls become exceptions with the errno text, and entering
 * the namespace turns such an exception into the stored reason.
 */
#include "tests/device/private_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wandrel::testing {
namespace {

// Not empty from the start, so a process that never entered the namespace reads as refused.
std::string refusal = "not tried";

// The kernel's in6_ifreq, which no user-space header declares.
struct In6Ifreq {
    in6_addr addr;
    std::uint32_t prefixlen;
    int ifindex;
};

void set_up(int sock, const char* name) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    // The current flags are read first because SIOCSIFFLAGS writes the whole set; IFF_UP alone
    // would clear the others.
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0)
        throw std::runtime_error(std::string("SIOCGIFFLAGS: ") + std::strerror(errno));
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0)
        throw std::runtime_error(std::string("SIOCSIFFLAGS: ") + std::strerror(errno));
}

}  // namespace

std::string enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        refusal = std::string("no network namespace (") + std::strerror(errno) +
                  "); these tests need root or CAP_SYS_ADMIN";
        return refusal;
    }
    try {
        const int sock = socket(AF_INET, SOCK_DGRAM, 0);
        set_up(sock, "lo");
        close(sock);
    } catch (const std::exception& e) {
        refusal = e.what();
        return refusal;
    }
    refusal.clear();
    return refusal;
}

const std::string& private_network_refusal() {
    return refusal;
}

int open_tun(const std::string& name, const std::string& address) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("/dev/net/tun: ") + std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        throw std::runtime_error(std::string("TUNSETIFF: ") + std::strerror(errno));
    }
    const int sock = socket(AF_INET6, SOCK_DGRAM, 0);
    In6Ifreq req{};
    inet_pton(AF_INET6, address.c_str(), &req.addr);
    req.prefixlen = 64;
    req.ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    const bool ok = ioctl(sock, SIOCSIFADDR, &req) == 0;
    // The text is built before close(sock), which may change errno.
    const std::string why = ok ? "" : std::string("SIOCSIFADDR: ") + std::strerror(errno);
    if (ok)
        set_up(sock, name.c_str());
    close(sock);
    if (!ok) {
        close(fd);
        throw std::runtime_error(why);
    }
    // The device is not persistent: it lasts until the caller closes this descriptor.
    return fd;
}

}  // namespace wandrel::testing
