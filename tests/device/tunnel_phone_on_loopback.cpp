// An iOS 17.4 phone behind the fake usbmuxd as a program of its own, for the
// Windows programs under wine: its CoreDeviceProxy tunnel ends in a TUN
// device, with the service discovery and instruments as kernel TCP servers
// behind it, all in a network namespace of the program's own (root only),
// which the programs it serves are started in. It prints the address for
// USBMUXD_SOCKET_ADDRESS, or "unavailable: " and why, then answers each line
// it reads: "wait LINE" prints "seen" once the phone's journal holds LINE
// (or "missing" after the fake's wait); "calls" prints the instruments
// calls it received, one a line, then "end"; "journal" prints everything the
// phone's side saw, the same way. It ends when its input does.
#include <iostream>
#include <map>
#include <string>

#include "backend/device/core_device/instruments.hpp"
#include "tests/common/test_pki.hpp"
#include "tests/device/fake_phone_services.hpp"
#include "tests/device/fake_usbmuxd.hpp"
#include "tests/device/private_network.hpp"

namespace {

constexpr const char* PHONE = "fd7a:1b2c:3d4e::1";
constexpr const char* OURS = "fd7a:1b2c:3d4e::2";
constexpr std::uint16_t DISCOVERY_PORT = 58783;

}  // namespace

int main(int argc, char** argv) {
    using namespace wandrel::testing;
    // Before any thread: the namespace is entered by this thread alone.
    if (const std::string refusal = enter_private_network(); !refusal.empty()) {
        std::cout << "unavailable: " << refusal << std::endl;
        return 0;
    }
    const std::string serial = argc > 1 ? argv[1] : "00008110-000A1B2C3D4E001E";
    const TestPki host = make_test_pki("host");
    const TestPki device = make_test_pki("phone");
    const int tun = open_tun("wtun0", PHONE);

    Journal journal;
    FakeInstruments instruments(PHONE, journal);
    FakeDiscovery discovery(PHONE, DISCOVERY_PORT,
                            std::map<std::string, std::uint16_t>{
                                {"com.apple.mobile.lockdown.remote.trusted", 1},
                                {wandrel::device::INSTRUMENTS_SERVICE, instruments.port()}},
                            journal);
    FakeCoreDeviceProxy proxy({.tun_fd = tun,
                               .server_certificate = device.server_cert_pem,
                               .server_key = device.server_key_pem,
                               .expected_client_certificate = host.server_cert_pem,
                               .answer = {.address = OURS,
                                          .netmask = "ffff:ffff:ffff:ffff::",
                                          .mtu = 16000,
                                          .server_address = PHONE,
                                          .rsd_port = DISCOVERY_PORT}},
                              journal);
    FakeUsbmuxd usbmuxd;
    usbmuxd.set_phones({{.serial = serial,
                         .ios = "17.4.1",
                         .image_mounted = true,
                         .host_certificate = host.server_cert_pem,
                         .host_private_key = host.server_key_pem,
                         .core_device_proxy = true}});
    usbmuxd.set_core_device_proxy([&](int fd, const FakePhone&) { proxy.serve(fd); });
    std::cout << usbmuxd.address() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.starts_with("wait ")) {
            std::cout << (journal.wait_for(line.substr(5)) ? "seen" : "missing") << std::endl;
        } else if (line == "calls" || line == "journal") {
            for (const auto& entry : journal.lines())
                if (line == "journal" ||
                    (entry.starts_with("dtx ") && !entry.starts_with("dtx answered")))
                    std::cout << entry << '\n';
            std::cout << "end" << std::endl;
        } else {
            std::cout << "unknown: " << line << std::endl;
        }
    }
    usbmuxd.set_core_device_proxy(nullptr);
    proxy.cut();
    return 0;
}
