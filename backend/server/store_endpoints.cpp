// The store's endpoints: each answers the list it changed.
#include "backend/server/app_impl.hpp"
#include "backend/server/records.hpp"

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

void App::Impl::add_store_routes() {
    route("GET", "/api/store", &Impl::api_store);
    route("POST", "/api/favourites", &Impl::api_fav_add);
    route("DELETE", "/api/favourites/{idx}", &Impl::api_fav_del);
    route("POST", "/api/routes", &Impl::api_route_save);
    route("DELETE", "/api/routes/{idx}", &Impl::api_route_del);
    route("DELETE", "/api/history", &Impl::api_history_clear);
}

awaitable<HttpResponse> App::Impl::api_store(HttpRequest&) {
    co_return json_answer(store->document());
}

awaitable<HttpResponse> App::Impl::api_fav_add(HttpRequest& req) {
    nlohmann::ordered_json favourite = validate_body(req.body, FAVOURITE);
    co_await store->add_favourite(std::move(favourite), MAX_FAVOURITES);
    co_return json_answer(store->document().at("favourites"));
}

awaitable<HttpResponse> App::Impl::api_fav_del(HttpRequest& req) {
    co_await store->delete_favourite(parse_index(req.params.at(0)), expected_in(req, "label"));
    co_return json_answer(store->document().at("favourites"));
}

awaitable<HttpResponse> App::Impl::api_route_save(HttpRequest& req) {
    nlohmann::ordered_json route = validate_route_body(req.body, SAVED_ROUTE);
    co_await store->save_route(std::move(route), MAX_SAVED_ROUTES);
    co_return json_answer(store->document().at("routes"));
}

awaitable<HttpResponse> App::Impl::api_route_del(HttpRequest& req) {
    co_await store->delete_route(parse_index(req.params.at(0)), expected_in(req, "name"));
    co_return json_answer(store->document().at("routes"));
}

awaitable<HttpResponse> App::Impl::api_history_clear(HttpRequest&) {
    co_await store->clear_history();
    co_return json_answer(nlohmann::ordered_json::array());
}

}  // namespace wandrel::server
