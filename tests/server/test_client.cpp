#include "test_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace wandrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::ordered_json;

namespace {

void set_read_timeout(tcp::socket& socket, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::atomic<int> servers_made{0};

}  // namespace

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items())
        keys.push_back(k);
    return keys;
}

TestServer::TestServer(bool demo, std::function<void(const fs::path&)> before,
                       std::shared_ptr<device::DeviceLibrary> library, const std::string& usbmuxd) {
    base_ = fs::temp_directory_path() /
            ("wandrel-server-" + std::to_string(::getpid()) + "-" + std::to_string(servers_made++));
    fs::remove_all(base_);
    root_ = base_ / "root";
    data_ = base_ / "xdg" / "Wandrel";
    fs::create_directories(root_ / "frontend" / "js");
    fs::create_directories(data_);
    std::ofstream(root_ / "frontend" / "index.html") << "<!doctype html><title>Wandrel</title>";
    std::ofstream(root_ / "frontend" / "js" / "app.js") << "export const x = 1;";
    std::ofstream(root_ / "frontend" / ".secret") << "hidden";
    std::ofstream(base_ / "outside.txt") << "outside";
    fs::create_symlink(base_ / "outside.txt", root_ / "frontend" / "escape.txt");
    if (before)
        before(data_);
    ::setenv("USBMUXD_SOCKET_ADDRESS", usbmuxd.c_str(), 1);
    server::AppOptions options{
        .demo = demo, .root = root_, .data_dir = data_, .device_library = std::move(library)};
    // The outside services' fakes, as a test names them; without one, a
    // loopback port where nothing listens: nothing leaves the machine.
    for (auto [name, url] : {std::pair{"WANDREL_NOMINATIM_URL", &options.nominatim_url},
                             std::pair{"WANDREL_OSRM_URL", &options.osrm_url},
                             std::pair{"WANDREL_DDI_URL", &options.ddi_url},
                             std::pair{"WANDREL_SIGNING_URL", &options.signing_url}}) {
        const char* value = std::getenv(name);
        *url = value && *value ? value : "http://127.0.0.1:1";
    }
    app_ = std::make_unique<server::App>(std::move(options));
    app_->listen(0);
    loop_ = std::thread([this] { app_->run(); });
}

TestServer::~TestServer() {
    app_->stop();
    loop_.join();
    app_.reset();
    fs::remove_all(base_);
}

Reply TestServer::request(const std::string& method, const std::string& target,
                          const std::string& body,
                          const std::map<std::string, std::string>& headers) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port()});
    set_read_timeout(socket, 10);
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, host());
    for (const auto& [k, v] : headers)
        req.set(k, v);
    if (!body.empty()) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
    }
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    if (method == "HEAD")
        parser.skip(true);
    http::read(socket, buffer, parser);
    Reply reply;
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    for (const auto& field : parser.get())
        reply.headers[std::string(field.name_string())] = std::string(field.value());
    return reply;
}

WsClient::WsClient(unsigned short port, const std::string& origin) : ws_(io_), marker_(100.0) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    set_read_timeout(ws_.next_layer(), 5);
    if (!origin.empty()) {
        ws_.set_option(
            beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& req) {
                req.set(http::field::origin, origin);
            }));
    }
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
}

std::optional<ordered_json> WsClient::read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec)
        return std::nullopt;
    return ordered_json::parse(beast::buffers_to_string(buffer.data()));
}

void WsClient::send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
}

std::vector<ordered_json> WsClient::drain() {
    // A steer to an unlikely heading, then a ping: the first state that
    // shows the heading ends what came before.
    marker_ += 0.001;
    send(R"({"type":"steer","heading":)" + std::to_string(marker_) + R"(,"active":false})");
    send(R"({"type":"ping"})");
    std::vector<ordered_json> before;
    for (;;) {
        auto msg = read();
        if (!msg)
            throw std::runtime_error("no state message carried the marker");
        // The store's notices have tests of their own.
        if (msg->value("type", "") != "state")
            continue;
        if (std::abs((*msg)["state"]["mover"]["heading"].get<double>() - marker_) < 1e-9)
            return before;
        before.push_back(std::move(*msg));
    }
}

void upgrade_by_hand(tcp::socket& socket, const std::string& host) {
    asio::write(socket, asio::buffer("GET /ws HTTP/1.1\r\nHost: " + host +
                                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n"));
    asio::streambuf answer;
    asio::read_until(socket, answer, "\r\n\r\n");
}

std::string exchange(unsigned short port, const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    set_read_timeout(socket, 5);
    std::string answer;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0)) > 0)
        answer.append(chunk, static_cast<std::size_t>(n));
    return answer;
}

unsigned status_of(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 ") ? std::stoul(answer.substr(9, 3)) : 0;
}

}  // namespace wandrel::testing
