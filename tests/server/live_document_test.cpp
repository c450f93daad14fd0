#include "backend/server/live/live_document.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "backend/device/bridge.hpp"
#include "backend/device/demo_library.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/live/live_channel.hpp"
#include "backend/server/outside/http_client.hpp"
#include "backend/server/outside/image_download.hpp"
#include "backend/server/outside/image_fetch.hpp"
#include "backend/server/phones/phone_sessions.hpp"
#include "backend/server/store/store.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using wandrel::testing::run_to_completion;
using namespace wandrel;

// Each message the state goes out as, kept as it was sent.
struct RecordingPeer : server::WsPeer {
    std::vector<std::string> sent;
    bool send(std::shared_ptr<const std::string> message) override {
        sent.push_back(*message);
        return true;
    }
    void close() override {}
};

// The document's text without the moment it was sent, which ends it.
std::string without_ts(const std::string& text, std::string_view closing) {
    const std::size_t ts = text.rfind("\"ts\":");
    EXPECT_NE(ts, std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(closing)) << text;
    return text.substr(0, ts + 5) + "..." + std::string(closing);
}

// Every owner the document shows, on one loop: the demo's phone, a store in a folder of its own, a
// route waiting at a stop and a disk image download from a mirror that never answers.
struct Owners {
    Owners()
        : folder(fs::temp_directory_path() / ("wandrel-live-" + std::to_string(::getpid()))),
          mirror_socket(io, {asio::ip::make_address("127.0.0.1"), 0}),
          mirror("http://127.0.0.1:" + std::to_string(mirror_socket.local_endpoint().port())),
          store(folder / "store.json", io.get_executor()),
          http(io.get_executor()),
          rng(7),
          phones(io.get_executor(), device::make_demo_library(), true,
                 {.changed =
                      [this] {
                          if (live)
                              live->changed();
                      },
                  .touched =
                      [this] {
                          if (live)
                              live->touched();
                      }},
                 motion::MoverOptions{.tick_sleep = std::chrono::milliseconds(1), .rng = &rng}),
          mover(phones.current().mover),
          images(http, mirror, folder / "DeveloperDiskImages"),
          download(io.get_executor(), images, mirror) {
        store.load_store();
        document = std::make_unique<server::LiveDocument>(server::LiveDocument::Sources{
            .demo = true, .phones = phones, .store = store, .download = download});
        live = std::make_unique<server::LiveChannel>(io.get_executor(), *document, phones);
    }
    ~Owners() {
        // Nothing left waiting on the loop may outlive what it works on.
        run_to_completion(io, download.cancel());
        run_to_completion(io, phones.disconnect_all());
        live.reset();
        document.reset();
        fs::remove_all(folder);
    }

    fs::path folder;
    asio::io_context io;
    asio::ip::tcp::acceptor mirror_socket;
    std::string mirror;
    server::Store store;
    server::HttpClient http;
    motion::Rng rng;
    server::PhoneSessions phones;
    motion::Mover& mover;
    server::ImageDownload images;
    server::ImageFetch download;
    std::unique_ptr<server::LiveDocument> document;
    std::unique_ptr<server::LiveChannel> live;
};

TEST(LiveDocument, IsTheSameTextWhereverItGoes) {
    Owners owners;
    motion::RouteOptions waits;
    waits.wait_s = 30;
    run_to_completion(owners.io, owners.phones.connect(std::nullopt));
    run_to_completion(
        owners.io,
        owners.mover.start_route(
            {{48.8566, 2.3522}, {48.85661, 2.35221}, {48.8567, 2.3523}, {48.8568, 2.3524}}, 1.4,
            false, waits));
    while (!owners.mover.wait_left())
        owners.io.run_one();
    owners.download.start("16.4");
    // Until the download waits on the mirror, which file it asks for depends
    // on how the loop orders its handlers (it differs on Windows).
    while (owners.download.status()->file.empty())
        owners.io.run_one();

    const std::string expected =
        R"({"demo":true,"device":{"status":"connected","error":null,"udid":"demo","ios":"demo",)"
        R"("progress":null,"reconnecting":false,"notice":null,"phones":null},)"
        R"("mover":{"mode":"route","position":[48.85661,2.35221],"speed":1.4,"realism":1.0,)"
        R"("paused":false,"loop":false,"heading":33.34268885659458,)"
        R"("route":[[48.8566,2.3522],[48.85661,2.35221],[48.8567,2.3523],[48.8568,2.3524]],)"
        R"("route_total":27,"route_done":1,"segment":1,"eta_s":48,)"
        R"("waiting":{"stop":1,"left_s":30}},)"
        R"("presets":{"walk":1.4,"jog":2.8,"cycle":5.5,"drive":13.0,"fast":25.0},)"
        R"("storage":{"write_error":null,"set_aside":null,"set_aside_parts":[]},)"
        R"("download":{"state":"downloading","ios":"16.4","version":"16.4",)"
        R"("file":"DeveloperDiskImage.dmg.signature","done":0,"total":null,"error":null,)"
        R"("source":")" +
        owners.mirror +
        R"("},"sessions":[{"udid":"demo","name":"Demo iPhone","ios":"demo",)"
        R"("device":{"status":"connected","error":null,"udid":"demo","ios":"demo",)"
        R"("progress":null,"reconnecting":false,"notice":null},)"
        R"("mover":{"mode":"route","position":[48.85661,2.35221],"speed":1.4,"realism":1.0,)"
        R"("paused":false,"loop":false,"heading":33.34268885659458,)"
        R"("route_total":27,"route_done":1,"segment":1,"eta_s":48,)"
        R"("waiting":{"stop":1,"left_s":30}},"following":null}],"ts":...})";
    EXPECT_EQ(without_ts(owners.document->text(), "}"), expected);

    const server::HttpResponse answer = run_to_completion(owners.io, owners.document->api_state());
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(without_ts(answer.body, "}"), expected);

    auto peer = std::make_shared<RecordingPeer>();
    owners.live->send_to(peer);
    ASSERT_EQ(peer->sent.size(), 1u);
    EXPECT_EQ(without_ts(peer->sent[0], "}}"),
              R"({"type":"state","state":)" + expected.substr(0, expected.size() - 1) + "}}");
}

}  // namespace
