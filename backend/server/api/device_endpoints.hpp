#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "backend/server/api/api.hpp"

namespace wandrel::server {

class PhoneSessions;
class Store;

// The endpoints that find and connect phones and move them: thin steps
// between a checked request and the phone it names (the current one without
// a udid), whose Mover and bridge announce their own changes. A move is
// recorded in the store's history.
class DeviceEndpoints {
  public:
    // `announce` sends the state as it stands: after a connect, which may
    // reuse the open session and so change nothing of its own.
    DeviceEndpoints(PhoneSessions& phones, Store& store, std::function<void()> announce);

    boost::asio::awaitable<HttpResponse> api_devices(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_connect(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_disconnect(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_teleport(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_restore(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_joystick(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_steer(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_speed(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_pause(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_stop(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_realism(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_select(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_follow(ApiCall&);

  private:
    PhoneSessions& phones_;
    Store& store_;
    std::function<void()> announce_;
};

}  // namespace wandrel::server
