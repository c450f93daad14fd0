#pragma once

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "backend/common/async_lock.hpp"
#include "backend/device/library.hpp"

namespace wandrel::device {

// One phone as a listing found it.
struct DeviceInfo {
    std::string udid;
    std::string name;
    std::string ios;  // "?" when the phone could not be asked
    std::string model;
    std::string connection;

    nlohmann::ordered_json as_dict() const;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// An open location-simulation channel to one phone.
class SpoofSession {
  public:
    using Closer = std::function<boost::asio::awaitable<void>()>;
    using SetterOp = std::function<boost::asio::awaitable<void>(double lat, double lon)>;
    using ClearerOp = std::function<boost::asio::awaitable<void>()>;

    SpoofSession(std::string udid, std::string ios);

    boost::asio::awaitable<void> set(double lat, double lon);
    boost::asio::awaitable<void> clear();
    // Runs the close actions last-first; a failing one is logged and skipped.
    boost::asio::awaitable<void> close();

    std::string udid;
    std::string ios;
    std::vector<Closer> _closers;  // in the order the things they close were opened
    SetterOp _setter;
    ClearerOp _clearer;
    std::optional<std::array<double, 2>> last_fix;
    double opened_at;
};

// Lists phones, opens one location session at a time by the phone's iOS
// version, and turns device failures into advice for the user.
class Bridge {
  public:
    Bridge(boost::asio::any_io_executor executor, std::shared_ptr<DeviceLibrary> library);

    boost::asio::awaitable<std::vector<DeviceInfo>> list_devices();
    boost::asio::awaitable<DeviceInfo> connect(std::optional<std::string> udid = std::nullopt);
    boost::asio::awaitable<void> disconnect();
    boost::asio::awaitable<void> set_location(double lat, double lon);
    boost::asio::awaitable<void> clear_location();
    std::shared_ptr<SpoofSession> require() const;

    std::shared_ptr<SpoofSession> session;
    // "idle", "connecting", "opening tunnel", "mounting developer image",
    // "starting location service", "connected" or "error".
    std::string status = "idle";
    std::optional<std::string> error;  // advice from the last failed connect

  private:
    boost::asio::awaitable<std::shared_ptr<SpoofSession>> _open_legacy(const DeviceInfo& target);
    boost::asio::awaitable<std::shared_ptr<SpoofSession>> _open_modern(const DeviceInfo& target);
    boost::asio::awaitable<DeviceInfo> _pick_and_open(std::optional<std::string> udid);
    boost::asio::awaitable<void> _disconnect_locked();
    boost::asio::awaitable<DeviceInfo> _info_for(std::string udid);

    std::shared_ptr<DeviceLibrary> library_;
    AsyncLock _lock;
};

// "17.4.1" -> {17, 4, 1}; a piece that is not a whole number counts as 0.
std::vector<long long> _ver_tuple(std::string_view text);

// The advice the user reads for a failure.
std::string _friendly(const std::exception& failure);
std::string _friendly(std::string_view kind, std::string_view text);

// What the refusal for iOS 17.0 to 17.3 tells the user to do instead.
std::string admin_tunnel_refusal(std::string_view ios);

}  // namespace wandrel::device
