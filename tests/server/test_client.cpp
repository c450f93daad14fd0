/*
 * Runs the real application inside the test process on a loopback port and talks to it from
 * outside, by HTTP requests, raw bytes or a WebSocket. A server lays out its folders, starts the
 * application on a thread of its own, and undoes both when destroyed. JSON answers and live
 * messages pass on their way to the test through one recorder, which writes them to a log if the
 * environment asks for it. A locked set of ports, filled by the servers and read by the clients,
 * tells which raw answers and live messages belong there.
 */
#include "test_client.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "backend/platform/environment.hpp"
#include "backend/platform/socket_timeout.hpp"

namespace wandrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::ordered_json;

namespace {

// Part of each server's folder name, so several servers in one process never share a folder;
// atomic because they may be made from different threads.
std::atomic<int> servers_made{0};

// The ports the program's own servers listen on: the live messages of a
// test's own server with handlers of its own are not the API's.
std::mutex app_ports_guard;
std::set<unsigned short> app_ports;

bool is_app_port(unsigned short port) {
    const std::lock_guard lock(app_ports_guard);
    return app_ports.contains(port);
}

// The test this process runs, as ctest names it in the filter it passes.
std::string test_name() {
    // The kernel separates the arguments with zero bytes, hence the odd delimiter. The prefix is
    // 15 characters long, so "--gtest_filter=A.B" gives "A.B". Where that file does not exist the
    // text is empty, and so is the name.
    std::istringstream args(read_file("/proc/self/cmdline"));
    for (std::string arg; std::getline(args, arg, '\0');) {
        if (arg.starts_with("--gtest_filter="))
            return arg.substr(15);
    }
    return "";
}

// Every answer and live message a test receives, when WANDREL_ANSWER_LOG
// names a folder: a line of JSON in this process's own file there, checked
// against the API's document once the tests have run.
void record(ordered_json entry) {
    // Looked up once per process. Unset or empty turns recording off before any lock is taken or
    // folder made.
    static const char* const folder = std::getenv("WANDREL_ANSWER_LOG");
    if (!folder || !*folder)
        return;
    // A test may receive on several threads; the lock keeps their lines from mixing. Other
    // processes write to files of their own, named by process id.
    static std::mutex writing;
    static const std::string test = test_name();
    const std::lock_guard lock(writing);
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    entry["test"] = test;
    // Opened for appending and closed again for every entry, so the lines written so far survive a
    // test that crashes. Bytes that are not valid UTF-8 are replaced, since the default would
    // throw in the middle of a test.
    std::ofstream(fs::path(folder) / ("answers-" + std::to_string(::getpid()) + ".jsonl"),
                  std::ios::app)
        << entry.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
}

// Only the API's answers that say they are JSON are recorded; one that
// does not read as JSON is recorded as its text, for the check to refuse.
void record_answer(std::string_view method, std::string_view target, unsigned status,
                   std::string_view content_type, const std::string& body) {
    // The query is cut off, so "/api/routes/0?name=loop" is logged as "/api/routes/0"; without a
    // question mark the whole target is kept.
    const std::string_view path = target.substr(0, target.find('?'));
    if (method == "HEAD" || !path.starts_with("/api/") ||
        !content_type.starts_with("application/json"))
        return;
    ordered_json entry = {{"method", method}, {"path", path}, {"status", status}};
    try {
        entry["body"] = ordered_json::parse(body);
    } catch (const ordered_json::parse_error&) {
        entry["text"] = body;
    }
    record(std::move(entry));
}

// The first answer of a raw exchange, for the request line it answers.
void record_raw_answer(std::string_view request, std::string_view answer) {
    // For "GET /api/store HTTP/1.1" the spaces are at 3 and 14, which gives the method "GET" and a
    // target of 10 characters. A line with no space at all also ends with target_end at npos, so
    // that single check covers both.
    request = request.substr(0, request.find("\r\n"));
    const std::size_t method_end = request.find(' ');
    const std::size_t target_end = request.find(' ', method_end + 1);
    const std::size_t head_end = answer.find("\r\n\r\n");
    if (target_end == std::string_view::npos || head_end == std::string_view::npos ||
        !answer.starts_with("HTTP/1.1 "))
        return;
    // Two bytes past head_end keep the line break of the last field, so each field's value ends at
    // one. Lower case makes the names match however the server writes them.
    std::string head(answer.substr(0, head_end + 2));
    for (char& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The line break in front stops a name from matching the tail of a longer one. The 4 added to
    // the name's length are that break and the ": " after the name.
    const auto field = [&](std::string_view name) -> std::string {
        const std::size_t at = head.find("\r\n" + std::string(name) + ": ");
        if (at == std::string::npos)
            return "";
        const std::size_t from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
    };
    const std::string length = field("content-length");
    const std::string_view rest = answer.substr(head_end + 4);
    // An answer cut short by the connection's end is not the server's to judge.
    if (!length.empty() && rest.size() < std::stoul(length))
        return;
    // With a length given, just that many bytes are taken, which leaves out a second answer on the
    // same connection; without one, the body runs to the end.
    const std::string body(rest.substr(0, length.empty() ? rest.size() : std::stoul(length)));
    // "HTTP/1.1 " is 9 characters, so the three from position 9 are the status.
    record_answer(request.substr(0, method_end),
                  request.substr(method_end + 1, target_end - method_end - 1),
                  std::stoul(std::string(answer.substr(9, 3))), field("content-type"), body);
}

}  // namespace

// Read in binary, so comparisons see the exact bytes. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The keys come in the order they were written, which lets a test check the order as well as the
// names.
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
    // A process id can come round again, so a folder left by an earlier run that was killed is
    // cleared first.
    fs::remove_all(base_);
    root_ = base_ / "root";
    data_ = base_ / "xdg" / "Wandrel";
    fs::create_directories(root_ / "frontend" / "js");
    fs::create_directories(data_);
    std::ofstream(root_ / "frontend" / "index.html") << "<!doctype html><title>Wandrel</title>";
    std::ofstream(root_ / "frontend" / "js" / "app.js") << "export const x = 1;";
    std::ofstream(root_ / "frontend" / ".secret") << "hidden";
    std::ofstream(base_ / "outside.txt") << "outside";
    // A link out of the interface, where the file system allows links (on
    // Windows only with a privilege most users lack).
    std::error_code refused;
    fs::create_symlink(base_ / "outside.txt", root_ / "frontend" / "escape.txt", refused);
    // Last chance to plant files: the data folder exists, and the application has not yet looked
    // at it.
    if (before)
        before(data_);
    // The variable belongs to the whole process, so each server sets it anew, before the
    // application is built.
    platform::set_environment("USBMUXD_SOCKET_ADDRESS", usbmuxd);
    server::AppOptions options{
        .demo = demo, .root = root_, .data_dir = data_, .device_library = std::move(library)};
    // The outside services' fakes, as a test names them; without one, a
    // loopback port where nothing listens: nothing leaves the machine.
    for (auto [name, url] : {std::pair{"WANDREL_NOMINATIM_URL", &options.nominatim_url},
                             std::pair{"WANDREL_OSRM_URL", &options.osrm_url},
                             std::pair{"WANDREL_DDI_URL", &options.ddi_url},
                             std::pair{"WANDREL_SIGNING_URL", &options.signing_url}}) {
        // Each pair points into options, so the addresses are filled in place and must be set
        // before options is moved away below. An empty variable counts as unset.
        const char* value = std::getenv(name);
        *url = value && *value ? value : "http://127.0.0.1:1";
    }
    app_ = std::make_unique<server::App>(std::move(options));
    // Port 0 lets the system pick a free one, so tests can run side by side. The real number is
    // known after this call, and is registered before the thread starts.
    app_->listen(0);
    {
        const std::lock_guard lock(app_ports_guard);
        app_ports.insert(port());
    }
    // The thread holds a pointer to this object, which must therefore stay where it is until the
    // join.
    loop_ = std::thread([this] { app_->run(); });
}

TestServer::~TestServer() {
    {
        // Taken out while the application can still tell its port. Once released, the number may
        // go to a test's own server, whose messages must not be recorded.
        const std::lock_guard lock(app_ports_guard);
        app_ports.erase(port());
    }
    // The order matters: stop makes run return, the join waits for that, and only then may the
    // application be destroyed. The folder goes last, when nothing uses its files any more.
    app_->stop();
    loop_.join();
    app_.reset();
    fs::remove_all(base_);
}

Reply TestServer::request(const std::string& method, const std::string& target,
                          const std::string& body,
                          const std::map<std::string, std::string>& headers) {
    // Every request opens a connection of its own, so nothing carries over from one to the next.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port()});
    platform::set_receive_timeout(static_cast<int>(socket.native_handle()),
                                  std::chrono::seconds(10));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, host());
    // Set after Host, so a caller can replace it to test a foreign one. A request with a body gets
    // its JSON content type later, over any given here.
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
    // Beast's default limit for an answer is 8 MB; 256 MiB leaves room for large ones.
    parser.body_limit(256 * 1024 * 1024);
    // An answer to HEAD may state a length but carries no body; without this the parser would wait
    // for bytes that never come.
    if (method == "HEAD")
        parser.skip(true);
    http::read(socket, buffer, parser);
    Reply reply;
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    // A field sent more than once keeps its last value.
    for (const auto& field : parser.get())
        reply.headers[std::string(field.name_string())] = std::string(field.value());
    record_answer(method, target, reply.status, parser.get()[http::field::content_type],
                  reply.body);
    return reply;
}

// Whether to record is settled here, while the port is still registered, and holds for the life of
// the connection.
WsClient::WsClient(unsigned short port, const std::string& origin)
    : ws_(io_), marker_(100.0), recorded_(is_app_port(port)) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    platform::set_receive_timeout(static_cast<int>(ws_.next_layer().native_handle()),
                                  std::chrono::seconds(5));
    // The decorator edits the upgrade request, so it has to be set before the handshake. An empty
    // origin sends no such field, as a client that is not a browser would.
    if (!origin.empty()) {
        ws_.set_option(
            beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& req) {
                req.set(http::field::origin, origin);
            }));
    }
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
}

// Empty once the connection is closed or fails, which lets a test check that the server hung up. A
// message that is not JSON throws instead.
std::optional<ordered_json> WsClient::read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec)
        return std::nullopt;
    ordered_json message = ordered_json::parse(beast::buffers_to_string(buffer.data()));
    if (recorded_)
        record({{"live", message}});
    return message;
}

void WsClient::send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
}

// Returns the state messages that came before the marker's own, which is dropped. The marker grows
// with each call, 100.001 and then 100.002, so a state left over from an earlier call cannot end
// this one.
std::vector<ordered_json> WsClient::drain() {
    // A steer to an unlikely heading, then a ping: the first state that
    // shows the heading ends what came before.
    marker_ += 0.001;
    send(R"({"type":"steer","heading":)" + std::to_string(marker_) + R"(,"active":false})");
    send(R"({"type":"ping"})");
    std::vector<ordered_json> before;
    for (;;) {
        auto msg = read();
        // A closed connection must end the loop with a failure; otherwise it would go round for
        // ever.
        if (!msg)
            throw std::runtime_error("no state message carried the marker");
        // The store's notices have tests of their own.
        if (msg->value("type", "") != "state")
            continue;
        // The heading has been through text and back, so it is compared with a tolerance; 1e-9 is
        // far below the 0.001 between two markers.
        if (std::abs((*msg)["state"]["mover"]["heading"].get<double>() - marker_) < 1e-9)
            return before;
        before.push_back(std::move(*msg));
    }
}

// For tests that need the bare socket after the upgrade, with no WebSocket layer to answer or
// close on its own. The caller chooses the Host; the answer's header is read but its status is not
// checked.
void upgrade_by_hand(tcp::socket& socket, const std::string& host) {
    asio::write(socket, asio::buffer("GET /ws HTTP/1.1\r\nHost: " + host +
                                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n"));
    asio::streambuf answer;
    asio::read_until(socket, answer, "\r\n\r\n");
}

// Sends the bytes just as given, so a test can send what an HTTP library would refuse to build.
std::string exchange(unsigned short port, const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    platform::set_receive_timeout(static_cast<int>(socket.native_handle()),
                                  std::chrono::seconds(5));
    std::string answer;
    char chunk[4096];
    ssize_t n = 0;
    // Ends when the server closes the connection or a receive fails, as it does after five silent
    // seconds, and keeps what came until then. A request that leaves the connection open therefore
    // costs that wait.
    while ((n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0)) > 0)
        answer.append(chunk, static_cast<std::size_t>(n));
    if (is_app_port(port))
        record_raw_answer(request, answer);
    return answer;
}

// Gives 0 for an empty answer or one without a status line, so a test can tell a dropped
// connection from a refusal: "HTTP/1.1 404 Not Found" gives 404.
unsigned status_of(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 ") ? std::stoul(answer.substr(9, 3)) : 0;
}

}  // namespace wandrel::testing
