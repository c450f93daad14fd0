// The yardstick for GET /api/state: a bare Beast coroutine server on one
// io_context thread, written as Beast's examples write one, that answers
// every request with the bytes the real server sends for /api/state (the
// same headers and a 354-byte body). server_bench loads both alike.
//
//     reference_server PORT
#include <cstdlib>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// An idle state, 354 bytes, as /api/state gives it in demo mode.
const std::string BODY =
    R"({"demo":true,"device":{"status":"connected","error":null,"udid":"demo","ios":"demo"},)"
    R"("mover":{"mode":"idle","position":null,"speed":1.4,"realism":1.0,"paused":false,)"
    R"("loop":false,"heading":0.0,"route":[],"route_total":0,"route_done":0,"segment":0,)"
    R"("eta_s":null},"presets":{"walk":1.4,"jog":2.8,"cycle":5.5,"drive":13.0,"fast":25.0},)"
    R"("ts":1797397562.4770305})";

asio::awaitable<void> serve(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, req,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.set("X-Content-Type-Options", "nosniff");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.body() = BODY;
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !res.keep_alive())
            break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            continue;
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(acceptor.get_executor(), serve(beast::tcp_stream(std::move(socket))),
                       asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    asio::io_context io{1};
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(std::atoi(argv[1])));
    tcp::acceptor acceptor(io, at);
    asio::co_spawn(io, accept_loop(std::move(acceptor)), asio::detached);
    io.run();
}
