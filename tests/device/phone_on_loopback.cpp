// The fake usbmuxd and its phone as a program of their own, for programs
// that cannot link them in: the Windows build's, run under wine. It prints
// the address for USBMUXD_SOCKET_ADDRESS, then answers each line it reads:
// "commands N" waits until the phone's location service has taken N
// commands and prints every byte they carried, in hex, after "incomplete"
// when the service refused one or fewer came within the fake's wait. It ends
// when its input does.
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/device/fake_usbmuxd.hpp"

int main(int argc, char** argv) {
    const std::string serial = argc > 1 ? argv[1] : "LOOPBACK";
    wandrel::testing::FakeUsbmuxd usbmuxd;
    usbmuxd.set_phones({{.serial = serial, .ios = "16.7.2", .image_mounted = true}});
    std::cout << usbmuxd.address() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb;
        std::size_t count = 0;
        if (!(words >> verb >> count) || verb != "commands") {
            std::cout << "unknown: " << line << std::endl;
            continue;
        }
        const bool taken = usbmuxd.wait_for_location_commands(serial, count);
        std::ostringstream hex;
        if (!taken)
            hex << "incomplete ";
        for (const unsigned char byte : usbmuxd.location_bytes(serial))
            hex << std::hex << std::setw(2) << std::setfill('0') << int(byte);
        std::cout << hex.str() << std::endl;
    }
    return 0;
}
