#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/server/transport/http.hpp"

namespace wandrel::server {

// One request as an endpoint sees it: its body already checked against the
// record its route declares (null for a route that takes none).
struct ApiCall {
    const HttpRequest& request;
    nlohmann::ordered_json body;
};

// The one signature of every endpoint. A failure leaves it as an exception
// and becomes its answer in one place (replies.hpp).
using ApiHandler = std::function<boost::asio::awaitable<HttpResponse>(ApiCall&)>;

// Binds an endpoint group's member to the group, for the route table.
template <typename Group>
ApiHandler endpoint(Group& group, boost::asio::awaitable<HttpResponse> (Group::*member)(ApiCall&)) {
    // Not a coroutine itself: the member's frame holds only the group.
    return [&group, member](ApiCall& call) { return (group.*member)(call); };
}

}  // namespace wandrel::server
