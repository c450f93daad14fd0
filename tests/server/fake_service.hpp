#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/test_pki.hpp"

namespace wandrel::testing {

struct Scripted {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before answering
    bool hang = false;                   // never answers
    // Header lines besides Content-Type and Content-Length (Location, say).
    std::vector<std::pair<std::string, std::string>> headers;
    // Announced instead of the body's size; the body is sent as it is and
    // the connection closed.
    std::optional<std::size_t> announced_length;
    // Sends the headers and this many bytes of the body, then nothing more.
    std::optional<std::size_t> stall_after;
    // Sends the body in ten pieces with this pause before each.
    std::chrono::milliseconds pace{0};
    // Announces no length and sends the body over and over until the
    // client goes.
    bool endless = false;
};

struct Recorded {
    std::string target;
    std::string user_agent;
    std::string host;
    std::string method;
    std::string body;
};

// An outside web service on 127.0.0.1 for tests: records every request and
// answers what the script says. With `tls_cert_pem`/`tls_key_pem` it speaks HTTPS.
class FakeService {
  public:
    using Script = std::function<Scripted(const std::string& target)>;
    explicit FakeService(Script script, std::string tls_cert_pem = "",
                         std::string tls_key_pem = "");
    ~FakeService();

    unsigned short port() const { return port_; }
    std::string url() const;
    std::vector<Recorded> requests();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    bool tls_ = false;
};

}  // namespace wandrel::testing
