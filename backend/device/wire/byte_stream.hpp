#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace wandrel::device {

// An ordered byte stream to a service on the phone, used from the event
// loop. Failures are DeviceError: the bridge reads them as a lost phone.
class ByteStream {
  public:
    using Deadline = std::chrono::steady_clock::time_point;
    static Deadline never() { return Deadline::max(); }

    virtual ~ByteStream() = default;
    // Some bytes, or an empty text once the phone has closed its side.
    virtual boost::asio::awaitable<std::string> read_some(Deadline deadline) = 0;
    virtual boost::asio::awaitable<void> write(std::string bytes) = 0;
    // Ends the connection at once; never fails.
    virtual void close() = 0;
};

// Messages of the failures every layer shares.
inline constexpr const char* LOST_PHONE_TEXT = "The connection to the phone was lost.";
inline constexpr const char* SLOW_PHONE_TEXT = "The phone did not answer in time.";

}  // namespace wandrel::device
