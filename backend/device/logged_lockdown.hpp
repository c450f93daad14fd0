/*
 * Wraps a lockdown client so that the log entry of its connection ends when the client is closed,
 * while the other calls go to the wrapped client unchanged.
 */
#pragma once

#include <memory>

#include "backend/device/connection_log.hpp"
#include "backend/device/library.hpp"

namespace wandrel::device {

// A lockdown client whose connection the connection log follows.
class LoggedLockdown : public Lockdown {
  public:
    // Takes the id of an entry opened beforehand; nothing is logged here.
    LoggedLockdown(std::shared_ptr<Lockdown> inner, ConnectionLog::Id logged)
        : inner_(std::move(inner)), logged_(logged) {}
    boost::asio::awaitable<std::string> value(std::string key, std::string fallback) override;
    boost::asio::awaitable<std::string> ios_version() override;
    boost::asio::awaitable<ImageRoute> mount_image(UploadProgress progress) override;
    boost::asio::awaitable<ImageStatus> image_status() override;
    boost::asio::awaitable<std::optional<bool>> developer_mode() override;
    boost::asio::awaitable<void> reveal_developer_mode() override;
    boost::asio::awaitable<std::shared_ptr<LocationSimulation>> simulate_location_service()
        override;
    std::shared_ptr<PhoneTunnel> create_tunnel() override;
    // Ends the log entry; dropping the object without this call leaves the entry as it is.
    boost::asio::awaitable<void> close() override;

  private:
    std::shared_ptr<Lockdown> inner_;
    ConnectionLog::Id logged_;
};

}  // namespace wandrel::device
