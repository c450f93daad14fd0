#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "backend/device/library.hpp"
#include "backend/server/app.hpp"

namespace wandrel::testing {

struct Reply {
    unsigned status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

// A server of its own for one test: a fresh data folder and interface folder
// under a temporary directory, served on a free loopback port on a thread;
// `library` stands in for the phone's protocols when given.
class TestServer {
  public:
    // `usbmuxd` is where the program's own device library looks for phones
    // (by default nothing listens there).
    explicit TestServer(bool demo,
                        std::function<void(const std::filesystem::path& data)> before = {},
                        std::shared_ptr<device::DeviceLibrary> library = nullptr,
                        const std::string& usbmuxd = "127.0.0.1:1");
    ~TestServer();

    unsigned short port() const { return app_->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    const std::filesystem::path& data() const { return data_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path store_file() const { return data_ / "store.json"; }

    Reply request(const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::map<std::string, std::string>& headers = {});
    Reply get(const std::string& target) { return request("GET", target); }
    Reply post(const std::string& target, const std::string& body = "") {
        return request("POST", target, body);
    }

  private:
    std::filesystem::path base_, root_, data_;
    std::unique_ptr<server::App> app_;
    std::thread loop_;
};

// A WebSocket client with blocking reads that give up after a few seconds.
class WsClient {
  public:
    explicit WsClient(unsigned short port, const std::string& origin = "");
    std::optional<nlohmann::ordered_json> read();  // nothing on time-out or close
    void send(const std::string& text);
    // Every state message that arrives before this call's marker: the
    // messages caused by what was done since the last drain.
    std::vector<nlohmann::ordered_json> drain();

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    double marker_;
    bool recorded_;  // the messages of one of the program's own servers
};

std::string read_file(const std::filesystem::path& file);

// The names of an object's members, in their order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object);

// Makes a connected `socket` a live one by hand, for tests that write its
// frames themselves: the upgrade, and its answer read.
void upgrade_by_hand(boost::asio::ip::tcp::socket& socket, const std::string& host);

// Writes `request` as it stands on a connection of its own; the whole answer,
// up to the close (or five seconds of silence).
std::string exchange(unsigned short port, const std::string& request);
// The status of a raw answer; 0 when there is none.
unsigned status_of(const std::string& answer);

}  // namespace wandrel::testing
