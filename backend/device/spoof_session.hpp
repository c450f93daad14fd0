#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/device/library.hpp"

namespace wandrel::device {

// An open location-simulation channel to one phone.
class SpoofSession {
  public:
    using Closer = std::function<boost::asio::awaitable<void>()>;

    SpoofSession(std::string udid, std::string ios);

    // Filled by the opening, in the order the things they close were opened.
    void add_closer(Closer closer);
    // The phone's channel that sets and clears its position.
    void set_channel(std::shared_ptr<LocationSimulation> channel) { channel_ = std::move(channel); }

    boost::asio::awaitable<void> set(double lat, double lon);
    boost::asio::awaitable<void> clear();
    // Runs the close actions last-first; a failing one is logged and skipped.
    boost::asio::awaitable<void> close();

    std::string udid;
    std::string ios;
    std::string name;  // as the phone was described when it was opened
    std::optional<std::array<double, 2>> last_fix;
    double opened_at;
    // The connection log's entries of its tunnel and instruments (0: none).
    std::uint64_t tunnel_logged = 0;
    std::uint64_t instruments_logged = 0;

  private:
    std::vector<Closer> closers_;
    std::shared_ptr<LocationSimulation> channel_;
};

}  // namespace wandrel::device
