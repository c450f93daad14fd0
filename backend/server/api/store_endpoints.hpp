#pragma once

#include <boost/asio/awaitable.hpp>

#include "backend/server/api/api.hpp"

namespace wandrel::server {

class Store;

// The store's endpoints: each answers the list it changed, and a change that
// can't be kept is refused with it unchanged.
class StoreEndpoints {
  public:
    explicit StoreEndpoints(Store& store) : store_(store) {}

    boost::asio::awaitable<HttpResponse> api_store(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_fav_add(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_fav_del(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_route_save(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_route_del(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_history_clear(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_fav_put_back(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_route_put_back(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_route_rename(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_history_put_back(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_jump(ApiCall&);

  private:
    Store& store_;
};

}  // namespace wandrel::server
