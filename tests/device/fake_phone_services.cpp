#include "tests/device/fake_phone_services.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <plist/plist.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "backend/device/core_device/host_identity.hpp"
#include "backend/device/core_device/instruments.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/wire/dtx.hpp"
#include "backend/device/wire/http2_frames.hpp"
#include "backend/device/wire/keyed_archive.hpp"
#include "backend/device/wire/plist_tools.hpp"
#include "backend/device/wire/wire_bytes.hpp"
#include "backend/device/wire/xpc.hpp"
#include "tests/common/test_pki.hpp"
#include "tests/device/fake_signing.hpp"

namespace wandrel::testing {

using namespace wandrel::device;

namespace {

// Reads exactly `n` bytes within a few seconds; false on close or silence.
bool read_exact(int fd, std::string& out, std::size_t n) {
    out.clear();
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
        char buf[4096];
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            return false;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A plain TCP connection standing for a service port inside the tunnel.
class TcpStream : public ByteStream {
  public:
    explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    boost::asio::awaitable<std::string> read_some(Deadline deadline) override {
        namespace asio = boost::asio;
        // A deadline closes the socket, which ends the read.
        asio::steady_timer timer(socket_.get_executor());
        bool late = false;
        if (deadline != never()) {
            timer.expires_at(deadline);
            timer.async_wait([this, &late](boost::system::error_code ec) {
                if (!ec) {
                    late = true;
                    close();
                }
            });
        }
        std::string buf(65536, '\0');
        boost::system::error_code ec;
        const std::size_t n = co_await socket_.async_read_some(
            asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        timer.cancel();
        if (late)
            throw DeviceError(SLOW_PHONE_TEXT);
        if (ec && ec != asio::error::eof)
            throw DeviceError(LOST_PHONE_TEXT);
        buf.resize(n);
        co_return buf;
    }

    boost::asio::awaitable<void> write(std::string bytes) override {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        co_await asio::async_write(socket_, asio::buffer(bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            throw DeviceError(LOST_PHONE_TEXT);
    }

    void close() override {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

  private:
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace

boost::asio::awaitable<std::shared_ptr<ByteStream>> connect_loopback(std::uint16_t port) {
    namespace asio = boost::asio;
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("::1"), port}, asio::use_awaitable);
    co_return std::make_shared<TcpStream>(std::move(socket));
}

void Journal::add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> Journal::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

void Journal::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

bool Journal::wait_for(const std::string& line, std::size_t times) {
    for (int i = 0; i < 500; ++i) {
        const auto seen = lines();
        if (static_cast<std::size_t>(std::count(seen.begin(), seen.end(), line)) >= times)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

PhoneServer::PhoneServer(const std::string& address, std::uint16_t port) {
    listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The TUN device's address may still be settling.
    setsockopt(listener_, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 8) != 0)
        throw std::runtime_error("fake phone service cannot listen on " + address);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
}

PhoneServer::~PhoneServer() {
    stop();
}

void PhoneServer::start() {
    acceptor_ = std::thread([this] {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || stopping_)
                return;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

void PhoneServer::stop() {
    if (stopping_.exchange(true))
        return;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
    for (int fd : open_)
        ::close(fd);
}

FakeDiscovery::FakeDiscovery(const std::string& address, std::uint16_t port,
                             std::map<std::string, std::uint16_t> services, Journal& journal,
                             Options options)
    : PhoneServer(address, port),
      services_(std::move(services)),
      journal_(journal),
      options_(std::move(options)) {
    start();
}

FakeDiscovery::~FakeDiscovery() {
    stop();
}

namespace {

// Frames from a connection as they arrive; nothing once it closes or stays
// silent until `deadline`.
class FrameSource {
  public:
    using Deadline = std::chrono::steady_clock::time_point;
    explicit FrameSource(int fd) : fd_(fd) {}
    std::optional<http2::Frame> next(Deadline deadline = Deadline::max()) {
        for (;;) {
            if (auto frame = frames_.next())
                return frame;
            int wait = -1;
            if (deadline != Deadline::max())
                wait = static_cast<int>(
                    std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count()));
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, wait) <= 0)
                return std::nullopt;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return std::nullopt;
            frames_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }

  private:
    int fd_;
    http2::FrameReader frames_;
};

std::optional<xpc::Message> xpc_in(const http2::Frame& frame) {
    try {
        return xpc::decode(frame.payload);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The frames of a RemoteXPC opening the phone insists on, in order
// (WINDOW_UPDATEs may come anywhere).
struct OpeningStep {
    std::uint8_t type;
    std::uint32_t stream;
    std::uint32_t xpc_flags = 0;  // DATA only
};
constexpr OpeningStep OPENING[] = {
    {http2::SETTINGS, 0},
    {http2::HEADERS, 1},
    {http2::DATA, 1, xpc::FLAG_ALWAYS},
    {http2::HEADERS, 3},
    {http2::DATA, 1, 0x201},
    {http2::DATA, 3, xpc::FLAG_ALWAYS | xpc::FLAG_INIT_HANDSHAKE},
};

// Whether the connection starts with HTTP/2's preface.
bool read_preface(int fd) {
    std::string preface;
    return read_exact(fd, preface, http2::PREFACE.size()) && preface == http2::PREFACE;
}

// Reads the client's RemoteXPC opening; "" when in order, else what was
// wrong. SETTINGS acknowledgements among it go to `other`.
std::string read_opening(FrameSource& frames,
                         const std::function<void(const http2::Frame&)>& other) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const OpeningStep& step : OPENING) {
        std::optional<http2::Frame> frame;
        for (;;) {
            frame = frames.next(deadline);
            if (!frame || frame->type != http2::WINDOW_UPDATE)
                if (!frame || frame->type != http2::SETTINGS || !(frame->flags & http2::FLAG_ACK))
                    break;
            if (frame->type == http2::SETTINGS)
                other(*frame);
        }
        if (!frame)
            return "closed during the opening";
        const auto message = frame->type == http2::DATA ? xpc_in(*frame) : std::nullopt;
        const bool right =
            frame->type == step.type && frame->stream == step.stream &&
            (step.type != http2::DATA || (message && message->flags == step.xpc_flags));
        if (!right)
            return "opening out of order";
    }
    return "";
}

// The phone's SETTINGS, which it sends as soon as the preface is in.
std::string phone_settings() {
    std::string settings;
    wire::put_be<std::uint16_t>(settings, 3);
    wire::put_be<std::uint32_t>(settings, 100);
    return http2::encode({.type = http2::SETTINGS, .payload = settings});
}

// A message carrying data (a request, a handshake) is refused until the
// client has acknowledged the phone's SETTINGS; the opening's bodiless
// messages may come before.
bool early_message(const http2::Frame& frame, bool acknowledged) {
    if (acknowledged || frame.type != http2::DATA)
        return false;
    const auto message = xpc_in(frame);
    return message && (message->flags & xpc::FLAG_DATA);
}

std::string goaway(std::uint32_t code) {
    std::string payload;
    wire::put_be<std::uint32_t>(payload, 0);
    wire::put_be<std::uint32_t>(payload, code);
    return http2::encode({.type = http2::GOAWAY, .payload = payload});
}

constexpr std::uint32_t PROTOCOL_ERROR = 0x1;
constexpr std::uint32_t SETTINGS_TIMEOUT = 0x4;
constexpr const char* EARLY_MESSAGE =
    "refused a message sent before its settings were acknowledged";

}  // namespace

void FakeDiscovery::serve(int fd) {
    using std::chrono::steady_clock;
    // What the phone lists depends on its state when the connection opens.
    const bool mounted = !options_.image_mounted || options_.image_mounted();
    auto hang_up = [&](const std::string& why) {
        journal_.add("discovery " + why);
        ::shutdown(fd, SHUT_RDWR);
    };
    if (!read_preface(fd))
        return hang_up("opening out of order");
    if (options_.hang_up)
        return hang_up("hung up");
    FrameSource frames(fd);
    if (options_.withholds_settings) {
        // A phone that never starts HTTP/2: it notes what the client sends.
        while (const auto frame = frames.next())
            if (frame->type == http2::HEADERS || frame->type == http2::DATA)
                journal_.add("discovery client sent stream data");
        return hang_up("closed");
    }
    write_all(fd, phone_settings());
    // Frames other than the opening's: acknowledgements and the client's
    // own messages are noted, the rest passes.
    bool acknowledged = false, early = false;
    auto note_other = [&](const http2::Frame& frame) {
        if (frame.type == http2::SETTINGS && (frame.flags & http2::FLAG_ACK)) {
            if (!acknowledged)
                journal_.add("discovery settings acknowledged");
            acknowledged = true;
        } else if (early_message(frame, acknowledged)) {
            early = true;
        } else if (frame.type == http2::DATA && frame.stream == http2::ROOT_STREAM) {
            const auto message = xpc_in(frame);
            const xpc::Value* type =
                message && message->body ? message->body->find("MessageType") : nullptr;
            const auto* text = type ? std::get_if<std::string>(&type->v) : nullptr;
            std::string line = "discovery client " + (text ? *text : std::string("message"));
            if (const xpc::Value* id =
                    message && message->body ? message->body->find("UUID") : nullptr)
                if (const auto* uuid = std::get_if<xpc::Uuid>(&id->v))
                    line += " " + uuid_text(*uuid);
            journal_.add(line);
        }
    };
    auto refuse_early = [&] {
        write_all(fd, goaway(PROTOCOL_ERROR));
        hang_up(EARLY_MESSAGE);
    };
    if (const std::string wrong = read_opening(frames, note_other); !wrong.empty())
        return hang_up(wrong);
    journal_.add("discovery opening in order");
    // Settings left unacknowledged end the connection (SETTINGS_TIMEOUT).
    const auto settings_deadline = steady_clock::now() + std::chrono::seconds(3);
    while (!acknowledged && !early) {
        const auto frame = frames.next(settings_deadline);
        if (!frame) {
            write_all(fd, goaway(SETTINGS_TIMEOUT));
            return hang_up("settings timeout");
        }
        note_other(*frame);
    }
    if (early)
        return refuse_early();
    // The client's own handshake, when it sends one, comes before our answer.
    while (const auto frame = frames.next(steady_clock::now() + std::chrono::milliseconds(200)))
        note_other(*frame);

    xpc::Dict listed;
    for (const auto& [name, port] : services_) {
        if (name == INSTRUMENTS_SERVICE && !mounted)
            continue;
        xpc::Dict entry{{"Entitlement", xpc::Value{std::string("com.apple.private.test")}},
                        {"Port", xpc::Value{std::to_string(port)}}};
        if (const auto offered = options_.features.find(name); offered != options_.features.end()) {
            xpc::Array features;
            for (const std::string& feature : offered->second)
                features.push_back(xpc::Value{feature});
            entry.emplace_back(
                "Properties",
                xpc::Value{xpc::Dict{{"Features", xpc::Value{std::move(features)}},
                                     {"ServiceVersion", xpc::Value{std::uint64_t{3}}}}});
        }
        listed.emplace_back(name, xpc::Value{std::move(entry)});
    }
    xpc::Dict properties{{"UniqueDeviceID", xpc::Value{std::string("fake")}}};
    xpc::Dict body{{"MessageType", xpc::Value{std::string("Handshake")}},
                   {"MessagingProtocolVersion", xpc::Value{std::uint64_t{3}}},
                   {"Properties", xpc::Value{std::move(properties)}},
                   {"Services", xpc::Value{std::move(listed)}}};
    const std::string message =
        xpc::encode({.flags = xpc::FLAG_ALWAYS | xpc::FLAG_DATA, .body = xpc::Value{body}});
    // The handshake arrives split over two DATA frames.
    const std::size_t half = message.size() / 2;
    std::string answer = http2::encode({.type = http2::SETTINGS, .flags = http2::FLAG_ACK});
    answer += http2::encode(
        {.type = http2::DATA, .stream = http2::ROOT_STREAM, .payload = message.substr(0, half)});
    answer += http2::encode(
        {.type = http2::DATA, .stream = http2::ROOT_STREAM, .payload = message.substr(half)});
    // The phone checks now and then that we are still there.
    const std::string ping_payload = "wandrel!";
    answer += http2::encode({.type = http2::PING, .payload = ping_payload});
    write_all(fd, answer);

    while (const auto frame = frames.next()) {
        if (frame->type == http2::PING && frame->flags == http2::FLAG_ACK &&
            frame->payload == ping_payload)
            journal_.add("discovery ping answered");
        else
            note_other(*frame);
    }
    journal_.add("discovery closed");
}

FakeInstruments::FakeInstruments(const std::string& address, Journal& journal, Options options)
    : PhoneServer(address, 0), journal_(journal), options_(options) {
    start();
}

FakeInstruments::~FakeInstruments() {
    stop();
}

void FakeInstruments::serve(int fd) {
    // DTX from the first byte; a lockdown-style check-in is not for this
    // service, and the phone drops such a connection.
    std::string start;
    if (!read_exact(fd, start, 4))
        return;
    if (wire::get_le<std::uint32_t>(start, 0) != dtx::MAGIC) {
        journal_.add("instruments dropped a connection that did not start with DTX");
        return;
    }
    journal_.add("instruments connected");
    // The phone's own opening call, which wants an answer: its capabilities,
    // with a plain dispatch word (no reply mark beside the type).
    nlohmann::ordered_json capabilities;
    capabilities[LOCATION_SIMULATION_IDENTIFIER] = 1;
    capabilities["com.apple.private.DTXConnection"] = 1;
    std::vector<dtx::Aux> offered{dtx::aux_object(capabilities)};
    dtx::Message own = dtx::call(1, 0, true, "_notifyOfPublishedCapabilities:", std::move(offered));
    own.payload_flags = dtx::DISPATCH;
    const bool published = !options_.withholds_capabilities;
    if (published)
        write_all(fd, dtx::encode(own));

    dtx::Reader reader;
    reader.feed(start);
    char buf[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            break;
        reader.feed(std::string_view(buf, static_cast<std::size_t>(got)));
        while (auto m = reader.next()) {
            if (m->conversation > 0) {
                journal_.add("dtx answered " + std::to_string(m->id));
                continue;
            }
            const std::string selector = dtx::payload_value(*m).get<std::string>();
            std::string line = "dtx " + std::to_string(m->channel) + " " + selector;
            for (const auto& a : m->aux)
                line += " " + dtx::aux_value(a).dump();
            journal_.add(line);
            if (m->expects_reply) {
                dtx::Message reply{.id = m->id,
                                   .conversation = 1,
                                   .channel = m->channel,
                                   .payload_flags = dtx::OBJECT};
                const bool channel = selector == "_requestChannelWithCode:identifier:";
                if (channel && (options_.refuse_channels || !published)) {
                    reply.payload_flags = dtx::ERROR;
                    nlohmann::ordered_json error;
                    error["NSLocalizedDescription"] =
                        published ? "Service unavailable" : "Capabilities not yet published";
                    reply.payload = keyed_archive::archive(error);
                }
                write_all(fd, dtx::encode(reply));
                if (selector == "simulateLocationWithLatitude:longitude:" &&
                    options_.ends_first_connection && !ended_one_.exchange(true)) {
                    journal_.add("instruments ended the connection");
                    ::shutdown(fd, SHUT_RDWR);
                    return;
                }
            }
        }
    }
    journal_.add("instruments closed");
}

FakeCoreDeviceProxy::FakeCoreDeviceProxy(Setup setup, Journal& journal)
    : setup_(std::move(setup)), journal_(journal) {}

FakeCoreDeviceProxy::~FakeCoreDeviceProxy() {
    cut();
}

std::vector<std::uint16_t> FakeCoreDeviceProxy::ends_carried() const {
    std::lock_guard lock(ends_mutex_);
    return ends_carried_;
}

namespace {

// The destination port of an IPv6 TCP packet that ends its connection.
std::optional<std::uint16_t> ended_port(std::string_view packet) {
    constexpr std::size_t TCP = 40;
    constexpr unsigned char FIN = 0x01, RST = 0x04;
    if (packet.size() < TCP + 14 || static_cast<unsigned char>(packet[6]) != 6)
        return std::nullopt;
    if (!(static_cast<unsigned char>(packet[TCP + 13]) & (FIN | RST)))
        return std::nullopt;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(packet[TCP + 2]) << 8 |
                                      static_cast<unsigned char>(packet[TCP + 3]));
}

}  // namespace

void FakeCoreDeviceProxy::cut() {
    const int fd = current_.exchange(-1);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

namespace {

X509* cert_of(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

}  // namespace

void FakeCoreDeviceProxy::serve(int fd) {
    // TLS writes to a client that has gone fail with EPIPE here instead of
    // ending the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    current_ = fd;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    X509* cert = cert_of(setup_.server_certificate);
    BIO* key_bio =
        BIO_new_mem_buf(setup_.server_key.data(), static_cast<int>(setup_.server_key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The client must show a certificate; which one is checked below.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Every connection ends with "tunnel closed", after its reason if any.
    auto finish = [&](const std::string& reason) {
        if (!reason.empty())
            journal_.add(reason);
        journal_.add("tunnel closed");
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        X509_free(cert);
        EVP_PKEY_free(key);
        // A tunnel that ends late must not end the one opened after it.
        int mine = fd;
        current_.compare_exchange_strong(mine, -1);
        ::close(fd);
    };
    if (SSL_accept(ssl) != 1)
        return finish("tunnel TLS refused");
    X509* peer = SSL_get1_peer_certificate(ssl);
    const bool right_client = peer && pem_of_cert(peer) == setup_.expected_client_certificate;
    X509_free(peer);
    if (!right_client)
        return finish("tunnel wrong client certificate");

    std::string inbox;
    char buf[65536];
    auto read_more = [&]() {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return false;
        inbox.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    while (!cdtunnel::framed_size(inbox) || inbox.size() < *cdtunnel::framed_size(inbox))
        if (!read_more())
            return finish("tunnel closed before the handshake");
    const std::size_t size = *cdtunnel::framed_size(inbox);
    journal_.add("tunnel handshake " + cdtunnel::message_json(inbox.substr(0, size)));
    inbox.erase(0, size);
    if (setup_.refuse_handshake || refusing_) {
        const std::string no = R"({"type":"error","reason":"refused"})";
        std::string framed(cdtunnel::MAGIC);
        wire::put_be<std::uint16_t>(framed, static_cast<std::uint16_t>(no.size()));
        framed += no;
        SSL_write(ssl, framed.data(), static_cast<int>(framed.size()));
        return finish("tunnel refused");
    }
    const std::string answer = cdtunnel::encode_response(setup_.answer);
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    ++tunnels_;

    // Packets both ways, on this one thread (an SSL object is not shared).
    for (;;) {
        if (SSL_pending(ssl) == 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {setup_.tun_fd, POLLIN, 0}};
            if (poll(fds, 2, 200) < 0)
                break;
            if (current_ != fd)
                break;
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::read(setup_.tun_fd, buf, sizeof buf);
                if (n > 0 && SSL_write(ssl, buf, static_cast<int>(n)) <= 0)
                    break;
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
        }
        if (!read_more())
            break;
        for (;;) {
            const auto packet = cdtunnel::ipv6_packet_size(inbox);
            if (!packet || inbox.size() < *packet)
                break;
            if (const auto port = ended_port(std::string_view(inbox).substr(0, *packet))) {
                std::lock_guard lock(ends_mutex_);
                ends_carried_.push_back(*port);
            }
            if (::write(setup_.tun_fd, inbox.data(), *packet) < 0)
                break;
            inbox.erase(0, *packet);
        }
    }
    finish("");
}

}  // namespace wandrel::testing

namespace wandrel::testing {

namespace {

xpc::Value refusal(const std::string& why) {
    xpc::Dict info{{"NSLocalizedDescription", xpc::Value{why}}};
    xpc::Dict error{{"cferr_domain", xpc::Value{std::string("com.apple.security.cryptex")}},
                    {"cferr_code", xpc::Value{std::int64_t{22}}},
                    {"cferr_userinfo", xpc::Value{std::move(info)}}};
    return xpc::Value{xpc::Dict{{"cferr", xpc::Value{std::move(error)}}}};
}

xpc::Value success(xpc::Value argv) {
    return xpc::Value{xpc::Dict{{"error", xpc::Value{std::int64_t{0}}}, {"argv", std::move(argv)}}};
}

const xpc::Value* member(const xpc::Value& dict, const char* key) {
    return dict.find(key);
}

template <typename T>
const T* as(const xpc::Value* v) {
    return v ? std::get_if<T>(&v->v) : nullptr;
}

constexpr const char* INSTALL_FILES[] = {"image", "trustcache", "im4m", "info", "volumehash"};
constexpr std::int64_t FAKE_WINDOW = 65535;
constexpr std::size_t FAKE_MAX_FRAME = 16384;

// The DATA bytes of a client's RemoteXPC opening, which count against the
// window as the request does.
std::int64_t opening_data_bytes() {
    const std::string opening = http2::client_streams();
    http2::FrameReader frames;
    frames.feed(opening);
    std::int64_t bytes = 0;
    while (const auto frame = frames.next())
        if (frame->type == http2::DATA)
            bytes += static_cast<std::int64_t>(frame->payload.size());
    return bytes;
}

// The size of the message that opens a file's stream (the same for every id).
std::int64_t file_preamble_size() {
    return static_cast<std::int64_t>(
        xpc::encode({.flags = xpc::FLAG_ALWAYS | xpc::FLAG_FILE_TX_STREAM_REQUEST, .id = 1})
            .size());
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
    std::string payload;
    wire::put_be<std::uint32_t>(payload, increment);
    return http2::encode({.type = http2::WINDOW_UPDATE, .stream = stream, .payload = payload});
}

}  // namespace

FakeCryptexd::FakeCryptexd(const std::string& address, Journal& journal, CryptexChip chip,
                           std::uint64_t nonce_domain)
    : PhoneServer(address, 0), journal_(journal), chip_(chip), nonce_domain_(nonce_domain) {
    start();
}

FakeCryptexd::~FakeCryptexd() {
    stop();
}

std::string FakeCryptexd::nonce() const {
    std::string n;
    for (int i = 0; i < 48; ++i)
        n += static_cast<char>(nonce_seed_ + i);
    return n;
}

std::string FakeCryptexd::udid() const {
    std::string out;
    wire::put_be<std::uint64_t>(out, chip_.chip);
    wire::put_be<std::uint64_t>(out, chip_.ecid);
    return out;
}

std::string FakeCryptexd::installed_image() {
    std::lock_guard lock(mutex_);
    return image_;
}

void FakeCryptexd::cut_installs_at(std::optional<CryptexdCut> cut) {
    std::lock_guard lock(mutex_);
    cut_ = cut;
}

void FakeCryptexd::on_install(std::function<void()> done) {
    std::lock_guard lock(mutex_);
    on_install_ = std::move(done);
}

void FakeCryptexd::serve(int fd) {
    auto hang_up = [&](const std::string& why) {
        journal_.add("cryptexd " + why);
        ::shutdown(fd, SHUT_RDWR);
    };
    if (!read_preface(fd))
        return hang_up("opening out of order");
    FrameSource frames(fd);
    write_all(fd, phone_settings());
    bool acknowledged = false;
    auto note_acknowledgement = [&](const http2::Frame& frame) {
        acknowledged = acknowledged || (frame.flags & http2::FLAG_ACK);
    };
    if (const std::string wrong = read_opening(frames, note_acknowledgement); !wrong.empty())
        return hang_up(wrong);

    // What the client sent: its request on stream 1, files on their own.
    std::string root;
    std::optional<xpc::Value> request;
    std::map<std::uint32_t, std::uint64_t> transfer_of;  // stream -> transfer id
    std::map<std::uint64_t, std::string> files;
    std::set<std::uint64_t> ended;
    // The client's opening carries DATA too, and the client counts it.
    std::int64_t connection_window = FAKE_WINDOW - opening_data_bytes();
    std::int64_t received = opening_data_bytes();
    std::int64_t granted = 0;
    std::map<std::uint32_t, std::int64_t> windows;
    std::int64_t unacknowledged = 0;
    std::map<std::uint32_t, std::int64_t> unacknowledged_on;
    std::optional<CryptexdCut> cut;
    {
        std::lock_guard lock(mutex_);
        cut = cut_;
    }
    // Where the cut comes, counted in the connection's DATA bytes.
    std::optional<std::int64_t> cut_point;

    auto announced = [&]() {
        std::set<std::uint64_t> ids;
        const xpc::Value* argv = request ? member(*request, "argv") : nullptr;
        for (const char* key : INSTALL_FILES)
            if (const auto* file = as<xpc::FileTransfer>(argv ? member(*argv, key) : nullptr))
                ids.insert(file->id);
        return ids;
    };
    auto routine = [&]() {
        const auto* name = request ? as<std::string>(member(*request, "routine")) : nullptr;
        return name ? *name : std::string();
    };
    auto size_of_transfer = [&](std::uint64_t id) -> std::int64_t {
        const xpc::Value* argv = request ? member(*request, "argv") : nullptr;
        if (id == 0 || id > std::size(INSTALL_FILES) || !argv)
            return 0;
        const auto* file = as<xpc::FileTransfer>(member(*argv, INSTALL_FILES[id - 1]));
        return file ? static_cast<std::int64_t>(file->size) : 0;
    };
    using Stage = CryptexdCut::Stage;
    // The files go in the order of their ids, each after its opening message.
    auto place_cut = [&]() {
        if (!cut || routine() != "install" || cut->stage == Stage::request ||
            cut->stage == Stage::answer)
            return;
        std::int64_t at = received;
        for (std::uint64_t id = 1; id < cut->file; ++id)
            at += file_preamble_size() + size_of_transfer(id);
        at += file_preamble_size();
        if (cut->stage == Stage::data)
            at += static_cast<std::int64_t>(cut->byte);
        else if (cut->stage == Stage::end)
            at += size_of_transfer(cut->file);
        cut_point = at;
    };
    // Cuts the install; true when the phone hangs up now.
    auto cut_off = [&](std::uint32_t stream) {
        journal_.add("cryptexd cut the install");
        if (cut->how == CryptexdCut::How::reset_stream) {
            std::string code;
            wire::put_be<std::uint32_t>(code, 5);  // STREAM_CLOSED
            write_all(
                fd, http2::encode({.type = http2::RST_STREAM, .stream = stream, .payload = code}));
        } else if (cut->how == CryptexdCut::How::goaway) {
            write_all(fd, goaway(0x2));  // INTERNAL_ERROR
        }
        const bool reads_on = cut->how == CryptexdCut::How::reset_stream &&
                              cut->stage != Stage::end && cut->stage != Stage::answer;
        if (reads_on)
            while (frames.next(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
            }
        ::shutdown(fd, SHUT_RDWR);
    };

    while (!request || (routine() == "install" && ended != announced())) {
        // The window opens again only once the client has stopped for it, so
        // a client that sends past it is caught.
        const bool spent = std::any_of(unacknowledged_on.begin(), unacknowledged_on.end(),
                                       [](const auto& s) { return s.second > 0; });
        const auto now = std::chrono::steady_clock::now();
        const auto frame =
            frames.next(now + (spent ? std::chrono::milliseconds(50) : std::chrono::seconds(10)));
        if (!frame && spent) {
            // Nothing past the cut, once past the first window.
            std::int64_t grant = unacknowledged;
            if (cut_point)
                grant = std::min(grant,
                                 std::max<std::int64_t>(0, *cut_point - (FAKE_WINDOW + granted)));
            std::string updates;
            if (grant > 0)
                updates = window_update(0, static_cast<std::uint32_t>(grant));
            connection_window += grant;
            granted += grant;
            unacknowledged -= grant;
            for (auto& [stream, bytes] : unacknowledged_on) {
                if (bytes > 0)
                    updates += window_update(stream, static_cast<std::uint32_t>(bytes));
                windows[stream] += bytes;
                bytes = 0;
            }
            if (!updates.empty())
                write_all(fd, updates);
            continue;
        }
        if (!frame)
            return hang_up("closed before the routine was complete");
        if (frame->type == http2::SETTINGS)
            note_acknowledgement(*frame);
        if (early_message(*frame, acknowledged)) {
            write_all(fd, goaway(PROTOCOL_ERROR));
            return hang_up(EARLY_MESSAGE);
        }
        if (frame->type != http2::DATA)
            continue;
        if (frame->payload.size() > FAKE_MAX_FRAME) {
            write_all(fd, goaway(0x6));  // FRAME_SIZE_ERROR
            return hang_up("got a frame larger than it takes");
        }
        const auto size = static_cast<std::int64_t>(frame->payload.size());
        connection_window -= size;
        auto& window = windows.try_emplace(frame->stream, FAKE_WINDOW).first->second;
        window -= size;
        if (connection_window < 0 || window < 0) {
            write_all(fd, goaway(0x3));  // FLOW_CONTROL_ERROR
            return hang_up("flow control violated");
        }
        received += size;
        unacknowledged += size;
        unacknowledged_on[frame->stream] += size;

        if (frame->stream == http2::ROOT_STREAM) {
            root += frame->payload;
            while (!request) {
                const auto size_of = xpc::framed_size(root);
                if (!size_of || root.size() < *size_of)
                    break;
                const xpc::Message message = xpc::decode(root.substr(0, *size_of));
                root.erase(0, *size_of);
                if (message.body && message.body->find("routine")) {
                    request = message.body;
                    journal_.add("cryptexd " + routine());
                    place_cut();
                    if (cut && routine() == "install" && cut->stage == Stage::request)
                        return cut_off(http2::ROOT_STREAM);
                }
            }
            continue;
        }
        if (!transfer_of.contains(frame->stream)) {
            const auto opening = xpc_in(*frame);
            if (!opening || !(opening->flags & xpc::FLAG_FILE_TX_STREAM_REQUEST))
                return hang_up("file stream without its opening");
            transfer_of[frame->stream] = opening->id;
            if (cut && cut->stage == Stage::opening && opening->id == cut->file)
                return cut_off(frame->stream);
        } else {
            const std::uint64_t id = transfer_of[frame->stream];
            files[id] += frame->payload;
            if (cut && cut->stage == Stage::data && id == cut->file &&
                files[id].size() >= cut->byte)
                return cut_off(frame->stream);
        }
        if (frame->flags & http2::FLAG_END_STREAM) {
            ended.insert(transfer_of[frame->stream]);
            if (cut && cut->stage == Stage::end && transfer_of[frame->stream] == cut->file)
                return cut_off(frame->stream);
            // Done with the file: the phone acknowledges the transfer (after
            // its bytes, not before) and resets its stream.
            std::string done =
                http2::encode({.type = http2::DATA,
                               .stream = frame->stream,
                               .payload = xpc::encode(
                                   {.flags = xpc::FLAG_ALWAYS | xpc::FLAG_FILE_TX_STREAM_RESPONSE,
                                    .id = transfer_of[frame->stream]})});
            std::string code;
            wire::put_be<std::uint32_t>(code, 0);
            done += http2::encode(
                {.type = http2::RST_STREAM, .stream = frame->stream, .payload = code});
            write_all(fd, done);
        }
    }
    if (cut && routine() == "install" && cut->stage == Stage::answer)
        return cut_off(http2::ROOT_STREAM);

    const std::string name = routine();
    const xpc::Value argv = member(*request, "argv") ? *member(*request, "argv") : xpc::Value{};
    std::string refused;
    xpc::Value answer;
    if (name == "copy-installed") {
        xpc::Array list;
        if (installed_)
            list.push_back(xpc::Value{xpc::Dict{
                {"remote-cryptex-identifier", xpc::Value{std::string("com.apple.MobileAsset.DDI")}},
                {"remote-cryptex-version", xpc::Value{std::string("27.0")}}}});
        answer = success(xpc::Value{xpc::Dict{{"remote-cryptex-array", xpc::Value{list}}}});
    } else if (name == "read-personalization-id") {
        // This answer carries no error member.
        answer = xpc::Value{xpc::Dict{
            {"argv", xpc::Value{xpc::Dict{{"img4_chip_chip", xpc::Value{chip_.chip}},
                                          {"img4_chip_bord", xpc::Value{chip_.board}},
                                          {"img4_chip_ecid", xpc::Value{chip_.ecid}},
                                          {"img4_chip_cpro", xpc::Value{true}},
                                          {"img4_chip_csec", xpc::Value{true}},
                                          {"img4_chip_sdom", xpc::Value{std::uint64_t{1}}},
                                          {"img4_chip_cepo", xpc::Value{std::uint64_t{1}}},
                                          {"img4_chip_fchp", xpc::Value{chip_.family}},
                                          {"img4_chip_type", xpc::Value{chip_.type}},
                                          {"img4_chip_clas", xpc::Value{chip_.product_class}}}}}}};
    } else if (name == "get-nonce") {
        const auto* handle = as<std::uint64_t>(member(argv, "nonce-domain-handle"));
        if (!handle || *handle != nonce_domain_) {
            refused = "nonce domain doesn't exist for handle: " +
                      (handle ? std::to_string(*handle) : std::string("none"));
        } else {
            // Two leading bytes, the nonce, two more, its length (u32 LE).
            std::string blob = std::string("\x01\x00", 2) + nonce() + std::string(2, '\0');
            wire::put_le<std::uint32_t>(blob, 48);
            answer = success(
                xpc::Value{xpc::Dict{{"nonce", xpc::Value{xpc::Data(blob.begin(), blob.end())}}}});
            if (rolls_nonce_)
                ++nonce_seed_;
        }
    } else if (name == "install") {
        const xpc::Value* properties = member(argv, "cryptex1-properties");
        const auto* domain =
            as<std::uint64_t>(properties ? member(*properties, "Cryptex1,NonceDomain") : nullptr);
        const auto* persistence = as<std::uint64_t>(member(argv, "persistence"));
        const auto* index = as<std::int64_t>(member(argv, "image-type-index"));
        std::map<std::string, std::string> got;
        for (const char* key : INSTALL_FILES) {
            const auto* file = as<xpc::FileTransfer>(member(argv, key));
            if (!file) {
                refused = std::string("missing asset: ") + key;
                break;
            }
            if (file->size == 0 || files[file->id].size() != file->size) {
                refused = std::string("invalid asset: ") + key;
                break;
            }
            got[key] = files[file->id];
        }
        if (!refused.empty()) {
        } else if (!domain || *domain != nonce_domain_) {
            refused = "Cryptex1,NonceDomain [79: Inappropriate file type or format]";
        } else if (!persistence || *persistence != 2 || !index || *index != 10) {
            refused = "Invalid argument [22]";
        } else if (got["im4m"] != cryptex_ticket(nonce(), udid())) {
            // A ticket for another nonce or another phone.
            refused = "invalid asset: ginf";
        } else {
            {
                std::lock_guard lock(mutex_);
                image_ = got["image"];
            }
            installed_ = true;
            journal_.add("cryptexd installed");
            std::function<void()> done;
            {
                std::lock_guard lock(mutex_);
                done = on_install_;
            }
            if (done)
                done();
            answer = success(xpc::Value{xpc::Dict{}});
        }
    } else {
        refused = "unknown routine";
    }
    if (!refused.empty()) {
        journal_.add("cryptexd refused " + name + ": " + refused);
        answer = refusal(refused);
    }
    write_all(fd, http2::encode({.type = http2::DATA,
                                 .stream = http2::REPLY_STREAM,
                                 .payload = xpc::encode(
                                     {.flags = xpc::FLAG_ALWAYS | xpc::FLAG_DATA | xpc::FLAG_REPLY,
                                      .id = 1,
                                      .body = answer})}));
    // One routine per connection.
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace wandrel::testing
