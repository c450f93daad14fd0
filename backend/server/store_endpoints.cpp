#include "backend/server/store_endpoints.hpp"

#include "backend/server/records.hpp"
#include "backend/server/replies.hpp"
#include "backend/server/store.hpp"

namespace wandrel::server {

using boost::asio::awaitable;

namespace {

// What a delete expects at its index, from its query (`label` or `name`).
std::optional<std::string> expected_in(const HttpRequest& req, const char* key) {
    const auto params = parse_query(req.query);
    const auto it = params.find(key);
    return it == params.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace

awaitable<HttpResponse> StoreEndpoints::api_store(ApiCall&) {
    co_return json_reply(store_.document());
}

awaitable<HttpResponse> StoreEndpoints::api_fav_add(ApiCall& call) {
    co_await store_.add_favourite(std::move(call.body), MAX_FAVOURITES);
    co_return json_reply(store_.document().at("favourites"));
}

awaitable<HttpResponse> StoreEndpoints::api_fav_del(ApiCall& call) {
    co_await store_.delete_favourite(parse_index(call.request.params.at(0)),
                                     expected_in(call.request, "label"));
    co_return json_reply(store_.document().at("favourites"));
}

awaitable<HttpResponse> StoreEndpoints::api_route_save(ApiCall& call) {
    co_await store_.save_route(std::move(call.body), MAX_SAVED_ROUTES);
    co_return json_reply(store_.document().at("routes"));
}

awaitable<HttpResponse> StoreEndpoints::api_route_del(ApiCall& call) {
    co_await store_.delete_route(parse_index(call.request.params.at(0)),
                                 expected_in(call.request, "name"));
    co_return json_reply(store_.document().at("routes"));
}

awaitable<HttpResponse> StoreEndpoints::api_history_clear(ApiCall&) {
    co_await store_.clear_history();
    co_return json_reply(nlohmann::ordered_json::array());
}

}  // namespace wandrel::server
