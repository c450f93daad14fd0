#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace wandrel::server {

class ImageDownload;

// The disk image download the page asked for: one at a time, its progress
// and outcome kept for the state document after it ends.
class ImageFetch {
  public:
    struct Status {
        std::string state;  // "downloading", "done", "failed" or "cancelled"
        // The version asked for: one such as "16.7", or EVERY_IOS_VERSION.
        std::string ios;
        // The version whose file is on its way, as DownloadProgress gives it.
        std::string version;
        std::string file;
        std::uint64_t done = 0;
        std::optional<std::uint64_t> total;
        std::optional<std::string> error;
    };

    ImageFetch(boost::asio::any_io_executor executor, ImageDownload& images, std::string source);

    // None before the first download.
    const std::optional<Status>& status() const { return status_; }
    // The mirror it downloads from.
    const std::string& source() const { return source_; }
    bool running() const { return status_ && status_->state == "downloading"; }

    // Starts downloading the image for `ios` in the background; the caller
    // checked that none runs.
    void start(std::string ios);
    // Stops the download under way, if any, and returns once it has ended.
    boost::asio::awaitable<void> cancel();

    // Called after every change of status(); must return at once.
    void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }

  private:
    boost::asio::awaitable<void> run(std::string ios);
    void announce();

    boost::asio::any_io_executor executor_;
    ImageDownload& images_;
    std::string source_;
    std::optional<Status> status_;
    std::function<void()> on_change_;
};

}  // namespace wandrel::server
