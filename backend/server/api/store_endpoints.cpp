#include "backend/server/api/store_endpoints.hpp"

#include "backend/server/api/replies.hpp"
#include "backend/server/shared/records.hpp"
#include "backend/server/store/store.hpp"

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

awaitable<HttpResponse> StoreEndpoints::api_fav_put_back(ApiCall& call) {
    co_await store_.put_back_favourite(parse_index(call.request.params.at(0)), std::move(call.body),
                                       MAX_FAVOURITES);
    co_return json_reply(store_.document().at("favourites"));
}

awaitable<HttpResponse> StoreEndpoints::api_route_put_back(ApiCall& call) {
    co_await store_.put_back_route(parse_index(call.request.params.at(0)), std::move(call.body),
                                   MAX_SAVED_ROUTES);
    co_return json_reply(store_.document().at("routes"));
}

awaitable<HttpResponse> StoreEndpoints::api_route_rename(ApiCall& call) {
    co_await store_.rename_route(parse_index(call.request.params.at(0)),
                                 call.body["name"].get<std::string>(),
                                 call.body["new_name"].get<std::string>());
    co_return json_reply(store_.document().at("routes"));
}

awaitable<HttpResponse> StoreEndpoints::api_history_put_back(ApiCall& call) {
    const auto entries = call.body.find("entries");
    if (entries == call.body.end() || !entries->is_array())
        throw ValidationError("entries: a list of history entries is required");
    if (entries->size() > HISTORY_LIMIT)
        throw ValidationError("entries: at most " + std::to_string(HISTORY_LIMIT) + " are kept");
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < entries->size(); ++i)
        kept.push_back(
            validate_record((*entries)[i], HISTORY_ENTRY, "entries[" + std::to_string(i) + "]"));
    co_await store_.put_back_history(std::move(kept));
    co_return json_reply(store_.document().at("history"));
}

awaitable<HttpResponse> StoreEndpoints::api_jump(ApiCall& call) {
    co_await store_.record_jump(
        udid_of(call.body).value_or(""),
        {call.body["from_lat"].get<double>(), call.body["from_lon"].get<double>()},
        call.body["lat"].get<double>(), call.body["lon"].get<double>());
    co_return json_reply(store_.document().at("jumps"));
}

}  // namespace wandrel::server
