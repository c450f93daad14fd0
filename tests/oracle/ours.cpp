// Our side of the comparison with an independent client: prints, as JSON,
// what our device library writes for each step, and hosts our fake phone
// services for the other client to talk to.
//
//   ours opening                              the RemoteXPC opening (hex)
//   ours signing MANIFEST IDENTIFIERS NONCEHEX  our signing request (XML)
//   ours dtx PORT LAT LON                     runs our instruments client
//                                             against [::1]:PORT
//   ours mount IMAGES TICKET                  mounts IMAGES/Personalized through
//                                             our library and the fake usbmuxd;
//                                             the mounter commands, in order
//   ours fakes                                serves FakeDiscovery and
//                                             FakeInstruments on ::1 until
//                                             stdin closes, then the journal
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <plist/plist.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "backend/device/core_device/instruments.hpp"
#include "backend/device/core_device/personalization.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/imobiledevice/imobiledevice_library.hpp"
#include "backend/device/wire/http2_frames.hpp"
#include "backend/device/wire/plist_tools.hpp"
#include "backend/server/outside/apple_signing.hpp"
#include "tests/device/fake_phone_services.hpp"
#include "tests/device/fake_usbmuxd.hpp"
#include "tests/oracle/usbmux_tap.hpp"
#include "tests/server/fake_service.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;
using namespace wandrel::device;

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Plist read_plist(const std::string& path) {
    const std::string bytes = read_whole(path);
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    if (!raw)
        throw std::runtime_error(path + " is no plist");
    return Plist(raw);
}

// Runs `op` to its end on a loop of its own.
void run(asio::io_context& io, awaitable<void> op) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
}

json opening() {
    // Our acknowledgement of the phone's SETTINGS goes between the two.
    return {{"opening", hex(http2::client_preface() + http2::client_streams())}};
}

json signing(const std::string& manifest_path, const std::string& identifiers_path,
             const std::string& nonce_hex) {
    Plist manifest = read_plist(manifest_path);
    Plist identifiers = read_plist(identifiers_path);
    plist_t identity = pick_build_identity(manifest.get(), identifiers.get());
    Plist request = signing_request(identity, identifiers.get(), unhex(nonce_hex));
    return {{"request", plist_xml(request.get())}};
}

// The steps the node side takes with the other client: open the
// instruments, the location channel, set, stop, close.
json dtx(std::uint16_t port, double lat, double lon) {
    asio::io_context io;
    auto instruments = make_instruments_channel(wandrel::testing::connect_loopback, port);
    run(io, [&]() -> awaitable<void> {
        co_await instruments->enter();
        auto location = instruments->location_channel();
        co_await location->enter();
        co_await location->set(lat, lon);
        co_await location->clear();
        co_await location->leave();
        co_await instruments->leave();
    }());
    return {{"ok", true}};
}

json mount(const std::string& images, const std::string& ticket) {
    using wandrel::testing::FakeService;
    using wandrel::testing::Scripted;
    Plist answer(plist_new_dict());
    plist_dict_set_item(answer.get(), "ApImg4Ticket", plist_new_data(ticket.data(), ticket.size()));
    const std::string body = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + plist_xml(answer.get());
    FakeService signer([&](const std::string&) { return Scripted{.body = body}; });

    wandrel::testing::FakeUsbmuxd usbmuxd;
    usbmuxd.set_phones({{.serial = "ORACLE", .ios = "17.4", .model = "iPhone14,5"}});
    const std::string upstream = usbmuxd.address();
    const auto colon = upstream.rfind(':');
    wandrel::oracle::UsbmuxTap tap(upstream.substr(0, colon),
                                   std::stoi(upstream.substr(colon + 1)));
    ::setenv("USBMUXD_SOCKET_ADDRESS", tap.address().c_str(), 1);

    json out;
    {
        asio::io_context io;
        wandrel::server::HttpClient http(io.get_executor());
        auto library = make_imobiledevice_library(images, signer.url() + "/TSS/controller?action=2",
                                                  {}, wandrel::server::signing_post(http));
        try {
            run(io, [&]() -> awaitable<void> {
                auto lockdown = co_await library->open_lockdown("ORACLE", std::nullopt);
                std::exception_ptr failure;
                try {
                    co_await lockdown->mount_image({});
                } catch (...) {
                    failure = std::current_exception();
                }
                co_await lockdown->close();
                if (failure)
                    std::rethrow_exception(failure);
            }());
        } catch (const std::exception& e) {
            out["error"] = e.what();
        }
    }
    json commands = json::array();
    for (const auto& c : tap.commands())
        commands.push_back({{"connection", c.connection}, {"xml", c.xml}});
    out["commands"] = commands;
    json signed_requests = json::array();
    for (const auto& r : signer.requests())
        signed_requests.push_back(r.body);
    out["signing_requests"] = signed_requests;
    return out;
}

void fakes() {
    wandrel::testing::Journal journal;
    wandrel::testing::FakeInstruments instruments("::1", journal);
    wandrel::testing::FakeDiscovery discovery("::1", 0, {{INSTRUMENTS_SERVICE, instruments.port()}},
                                              journal);
    std::cout << json{{"discovery", discovery.port()}, {"instruments", instruments.port()}}.dump()
              << std::endl;
    // Serves until the node side closes our stdin.
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    // The client has closed its connections, but the fakes may still be
    // reading what came before: the journal is whole once they noted the close.
    const auto lines = journal.lines();
    for (const char* service : {"instruments", "discovery"}) {
        const std::string opened = std::string(service) == "instruments"
                                       ? "instruments connected"
                                       : "discovery opening in order";
        if (std::find(lines.begin(), lines.end(), opened) != lines.end())
            journal.wait_for(std::string(service) + " closed");
    }
    std::cout << json{{"journal", journal.lines()}}.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto usage = [] {
        std::cerr << "usage: ours opening | signing MANIFEST IDENTIFIERS NONCEHEX | dtx PORT LAT "
                     "LON | mount IMAGES TICKET | fakes\n";
        return 2;
    };
    if (args.empty())
        return usage();
    try {
        const std::string& what = args[0];
        if (what == "opening" && args.size() == 1)
            std::cout << opening().dump() << std::endl;
        else if (what == "signing" && args.size() == 4)
            std::cout << signing(args[1], args[2], args[3]).dump() << std::endl;
        else if (what == "dtx" && args.size() == 4)
            std::cout << dtx(static_cast<std::uint16_t>(std::stoi(args[1])), std::stod(args[2]),
                             std::stod(args[3]))
                             .dump()
                      << std::endl;
        else if (what == "mount" && args.size() == 3)
            std::cout << mount(args[1], args[2]).dump() << std::endl;
        else if (what == "fakes" && args.size() == 1)
            fakes();
        else
            return usage();
    } catch (const std::exception& e) {
        std::cout << json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
    return 0;
}
