// The store's endpoints: each answers the list it changed.
#include "backend/server/app_impl.hpp"
#include "backend/server/records.hpp"

namespace wandrel::server {

using boost::asio::awaitable;

namespace {

constexpr FieldSpec FAV_REQ[] = {{"lat", FieldType::number, true},
                                 {"lon", FieldType::number, true},
                                 {"label", FieldType::text, true}};
constexpr FieldSpec SAVED_ROUTE[] = {{"name", FieldType::text, true},
                                     {"points", FieldType::stops, true}};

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
    co_return json_answer(store->add_favourite(validate_body(req.body, FAV_REQ)));
}

awaitable<HttpResponse> App::Impl::api_fav_del(HttpRequest& req) {
    co_return json_answer(store->delete_favourite(parse_index(req.params.at(0))));
}

awaitable<HttpResponse> App::Impl::api_route_save(HttpRequest& req) {
    co_return json_answer(store->save_route(validate_body(req.body, SAVED_ROUTE)));
}

awaitable<HttpResponse> App::Impl::api_route_del(HttpRequest& req) {
    co_return json_answer(store->delete_route(parse_index(req.params.at(0))));
}

awaitable<HttpResponse> App::Impl::api_history_clear(HttpRequest&) {
    store->clear_history();
    co_return json_answer(nlohmann::ordered_json::array());
}

}  // namespace wandrel::server
