/*
 * Runs a disk image download as a background coroutine and mirrors its course into one status
 * record that stays after it ends. start() fills the record and spawns run(), which copies
 * progress reports into it and settles the final state, calling the listener through announce()
 * after each update. cancel() only passes the request on; run() records the outcome.
 */
#include "backend/server/outside/image_fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backend/common/log.hpp"
#include "backend/server/outside/image_download.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr logging::Logger setup_log{"wandrel.setup"};

}  // namespace

ImageFetch::ImageFetch(asio::any_io_executor executor, ImageDownload& images, std::string source)
    : executor_(std::move(executor)), images_(images), source_(std::move(source)) {}

void ImageFetch::announce() {
    if (on_change_)
        on_change_();
}

void ImageFetch::start(std::string ios) {
    // Set before the coroutine is spawned, so running() is already true when start() returns. ios
    // is copied here because the spawn below moves it away.
    status_ = Status{"downloading", ios, "", "", 0, std::nullopt, std::nullopt};
    announce();
    asio::co_spawn(executor_, run(std::move(ios)), asio::detached);
}

awaitable<void> ImageFetch::cancel() {
    co_await images_.cancel();
}

awaitable<void> ImageFetch::run(std::string ios) {
    setup_log.info((ios == EVERY_IOS_VERSION ? "downloading the disk images for every iOS version"
                                             : "downloading the disk image for iOS " + ios) +
                   " from " + source_);
    std::optional<std::string> failed;
    bool cancelled = false;
    try {
        const std::string present = co_await images_.fetch(ios, [this](const DownloadProgress& p) {
            status_->version = p.version;
            status_->file = p.file;
            status_->done = p.done;
            status_->total = p.total;
            announce();
        });
        setup_log.info("downloaded " + present);
    } catch (const DownloadCancelled&) {
        // Caught ahead of its base DownloadError, or a cancel would end as "failed".
        setup_log.info("the disk image download was cancelled");
        cancelled = true;
    } catch (const DownloadError& e) {
        failed = e.what();
    } catch (const std::exception& e) {
        // The exception's own text goes to the log only; the status gets a fixed sentence.
        setup_log.error(std::string("disk image download: ") + e.what());
        failed = "The download failed for an unexpected reason; see the log.";
    }
    status_->state = cancelled ? "cancelled" : failed ? "failed" : "done";
    status_->error = failed;
    announce();
}

}  // namespace wandrel::server
