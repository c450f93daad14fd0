/*
 * Builds the OpenAPI description of the API from the route table that also registers the routes,
 * so paths, parameters, bodies and refusals follow its rows. openapi_document walks the table,
 * operation turns a row into its entry, and record_schema turns the field specs that checked_body
 * validates against into JSON Schema. Answers such as State and Connected have no such source:
 * components spells them out, they must be changed together with the code that writes them, and a
 * row reaches them by name through ref. The finished text is built once and then served by
 * api_openapi.
 */
#include "backend/server/api/openapi.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/device/bridge.hpp"
#include "backend/server/api/api_routes.hpp"
#include "backend/server/api/replies.hpp"
#include "backend/server/api/report_endpoints.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

// Writes the name without checking it: ref("Device") gives "#/components/schemas/Device", which
// must be a key of the list in components.
ordered_json ref(std::string_view component) {
    return {{"$ref", "#/components/schemas/" + std::string(component)}};
}

// nullable("string") gives {"type": ["string", "null"]}. It allows a null value, not a missing
// member; that is what object_of's `optional` is for.
ordered_json nullable(std::string_view type) {
    return {{"type", {type, "null"}}};
}

// A reference has no type of its own to widen, so null is offered as a second alternative.
ordered_json nullable_ref(std::string_view component) {
    return {{"anyOf", {ref(component), {{"type", "null"}}}}};
}

ordered_json array_of(ordered_json items) {
    return {{"type", "array"}, {"items", std::move(items)}};
}

// An object whose members are all present; `optional` ones may be left out.
ordered_json object_of(ordered_json properties, const std::vector<std::string>& optional = {}) {
    ordered_json required = ordered_json::array();
    // Has to run before `properties` is moved into the schema below, as the names are read from
    // it.
    for (const auto& [name, schema] : properties.items()) {
        // A name in `optional` that matches no property is silently ignored, so a misspelt one
        // leaves its member required.
        if (std::find(optional.begin(), optional.end(), name) == optional.end())
            required.push_back(name);
    }
    ordered_json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty())
        schema["required"] = std::move(required);
    return schema;
}

// Answers of success carry ok as the constant true and the Envelope as the constant false, so a
// client can tell the two by this member.
ordered_json true_flag() {
    return {{"const", true}};
}

// [lat, lon]
ordered_json pair_schema() {
    // Each of the two places gets its type, and the equal minimum and maximum fix the length: [1]
    // and [1, 2, 3] both fail to fit.
    return {{"type", "array"},
            {"prefixItems", {{{"type", "number"}}, {{"type", "number"}}}},
            {"minItems", 2},
            {"maxItems", 2}};
}

// A null range means a field without limits. JSON Schema counts both bounds as allowed values.
void with_range(ordered_json& schema, const NumberRange* range) {
    if (!range)
        return;
    schema["minimum"] = range->lo;
    schema["maximum"] = range->hi;
}

ordered_json field_schema(const FieldSpec& field) {
    ordered_json schema;
    // Each case leaves a plain "type" in the schema, and the step after the switch relies on it:
    // an optional number turns from "number" into ["number", "null"]. A new case that set only a
    // reference would have no type to widen.
    switch (field.type) {
        case FieldType::number:
            schema = {{"type", "number"}};
            with_range(schema, field.range);
            break;
        case FieldType::boolean:
            schema = {{"type", "boolean"}};
            break;
        case FieldType::text:
            schema = {{"type", "string"}};
            if (field.max_chars)
                schema["maxLength"] = field.max_chars;
            break;
        case FieldType::stops:
            // The list is spelled out here and only its items are a reference, so the length limit
            // and a possible null apply to the list.
            schema = array_of(ref("LatLon"));
            schema["maxItems"] = MAX_ROUTE_STOPS;
            break;
        case FieldType::line:
            schema = array_of(pair_schema());
            schema["maxItems"] = MAX_LINE_POINTS;
            break;
        case FieldType::whole:
            schema = {{"type", "integer"}};
            with_range(schema, field.range);
            break;
        case FieldType::times: {
            // The range goes on the single time, before it is wrapped, so it limits the entries
            // and not the list. An entry may also be null, whether or not the whole field may.
            ordered_json time = nullable("number");
            with_range(time, field.range);
            schema = array_of(std::move(time));
            schema["maxItems"] = MAX_LINE_POINTS;
            break;
        }
    }
    // An optional member that is sent may be null, unless absent stays absent.
    if (!field.required && !field.omit_absent)
        schema["type"] = {schema["type"], "null"};
    // The note is added last, as the cases above assign the whole schema and would wipe out
    // anything set before them.
    if (!field.note.empty())
        schema["description"] = field.note;
    return schema;
}

// Joins the two lists into a new vector because record_schema takes one continuous view. The
// vector must outlive that view; passed directly as an argument, it lives until the call has
// returned.
std::vector<FieldSpec> route_fields(RecordSpec head) {
    std::vector<FieldSpec> all(head.begin(), head.end());
    all.insert(all.end(), std::begin(ROUTE_SETTINGS), std::end(ROUTE_SETTINGS));
    return all;
}

// What the live state writes; the mover's optional members appear only for
// a route that uses them (steering only for the joystick, the seed only once
// one was given), its points only for the current phone.
ordered_json mover_schema() {
    // Null and absence are separate here: eta_s is nullable but not in the optional list, so it
    // has to be present, while waiting may be missing, null or an object.
    return object_of(
        {{"mode", {{"type", "string"}}},
         {"position", {{"anyOf", {pair_schema(), {{"type", "null"}}}}}},
         {"speed", {{"type", "number"}}},
         {"realism", {{"type", "number"}}},
         {"seed",
          {{"type", "integer"},
           {"description", "The seed of the phone's random draws, when one was given"}}},
         {"paused", {{"type", "boolean"}}},
         {"loop", {{"type", "boolean"}}},
         {"heading", {{"type", "number"}}},
         {"route", array_of(pair_schema())},
         {"route_total", {{"type", "integer"}}},
         {"route_done", {{"type", "integer"}}},
         {"segment", {{"type", "integer"}}},
         {"eta_s", nullable("integer")},
         {"waiting",
          {{"anyOf",
            {object_of({{"stop", nullable("integer")}, {"left_s", {{"type", "integer"}}}}),
             {{"type", "null"}}}}}},
         {"pace_variation", {{"type", "number"}}},
         {"slow_turns", {{"type", "boolean"}}},
         {"time_scale", {{"type", "number"}}},
         {"chosen_speed", {{"type", "number"}}},
         {"steering", {{"type", "boolean"}}}},
        {"seed", "route", "waiting", "pace_variation", "slow_turns", "time_scale", "chosen_speed",
         "steering"});
}

// A phone's status; the phones attached only in the current phone's block.
ordered_json phone_status_schema() {
    // The allowed status texts are asked of the Bridge, so a status added there appears here
    // without a change. phones is optional because this schema also serves the entries of
    // sessions, through the PhoneStatus component.
    return object_of(
        {{"status", {{"type", "string"}, {"enum", device::Bridge::status_texts()}}},
         {"error", nullable("string")},
         {"udid", nullable("string")},
         {"ios", nullable("string")},
         {"progress",
          {{"anyOf",
            {object_of({{"done", {{"type", "integer"}}}, {"total", {{"type", "integer"}}}}),
             {{"type", "null"}}}}}},
         {"reconnecting", {{"type", "boolean"}}},
         {"notice", nullable("string")},
         {"phones", {{"anyOf", {array_of(ref("Device")), {{"type", "null"}}}}}}},
        {"phones"});
}

ordered_json state_schema() {
    ordered_json current = phone_status_schema();
    // phone_status_schema builds a new value on each call, so requiring phones in this one leaves
    // the PhoneStatus component as it was. The list to append to exists because the status has
    // other required members.
    current["required"].push_back("phones");
    // None of these members is optional: with no download there is still a download member,
    // holding null. The keys of presets are free, and only their values are described, as numbers.
    return object_of(
        {{"demo", {{"type", "boolean"}}},
         {"device", std::move(current)},
         {"mover", ref("Mover")},
         {"presets", {{"type", "object"}, {"additionalProperties", {{"type", "number"}}}}},
         {"storage", object_of({{"write_error", nullable("string")},
                                {"set_aside", nullable("string")},
                                {"set_aside_parts", array_of({{"type", "string"}})}})},
         {"download",
          {{"anyOf",
            {object_of({{"state", {{"type", "string"}}},
                        {"ios", {{"type", "string"}}},
                        {"version", {{"type", "string"}}},
                        {"file", {{"type", "string"}}},
                        {"done", {{"type", "integer"}}},
                        {"total", nullable("integer")},
                        {"error", nullable("string")},
                        {"source", {{"type", "string"}}}}),
             {{"type", "null"}}}}}},
         {"sessions", array_of(object_of({{"udid", nullable("string")},
                                          {"name", {{"type", "string"}}},
                                          {"ios", nullable("string")},
                                          {"device", ref("PhoneStatus")},
                                          {"mover", ref("Mover")},
                                          {"following", nullable("string")}}))},
         {"ts", {{"type", "number"}}}});
}

// Returns a fresh value each time, which lets components loosen its copy for Connected without
// touching the Device component.
ordered_json device_schema() {
    return object_of({{"udid", {{"type", "string"}}},
                      {"name", {{"type", "string"}}},
                      {"ios", {{"type", "string"}}},
                      {"model", {{"type", "string"}}},
                      {"connection", {{"type", "string"}}}});
}

ordered_json setup_report_schema() {
    ordered_json action =
        object_of({{"id", {{"type", "string"}}}, {"label", {{"type", "string"}}}});
    // A step carries fix and action in every case, as null when it has none; only image_source and
    // about may be missing from the report.
    return object_of(
        {{"ready", {{"type", "boolean"}}},
         {"demo", {{"type", "boolean"}}},
         {"phone", nullable_ref("Device")},
         {"steps", array_of(object_of({{"id", {{"type", "string"}}},
                                       {"title", {{"type", "string"}}},
                                       {"state", {{"type", "string"}}},
                                       {"detail", {{"type", "string"}}},
                                       {"fix", nullable("string")},
                                       {"action", {{"anyOf", {action, {{"type", "null"}}}}}}}))},
         {"image_source",
          {{"type", "string"},
           {"description", "Where disk images are downloaded from (not in demo mode)"}}},
         {"about",
          {{"type", "object"},
           {"description", "What each step is, in one sentence, by its id"},
           {"additionalProperties", {{"type", "string"}}}}}},
        {"image_source", "about"});
}

// The schemas that need a later adjustment are built first and then moved into the list, so they
// must not be read after it.
ordered_json components() {
    ordered_json connected = device_schema();
    // A phone the program imagines has no model nor connection.
    connected["required"] = {"udid", "name", "ios"};
    // The same fields describe the body of POST /api/routes, so a saved route has one description
    // for what is sent and what is served.
    ordered_json saved_route = record_schema(route_fields(SAVED_ROUTE));
    // jumps may be missing from the store's answer; the other four members are required.
    ordered_json store = object_of({{"favourites", ref("Favourites")},
                                    {"history", ref("History")},
                                    {"routes", ref("SavedRoutes")},
                                    {"settings", {{"type", "object"}}},
                                    {"jumps", ref("Jumps")}},
                                   {"jumps"});
    // What another version wrote into the file is kept, and served as read.
    store["additionalProperties"] = {
        {"description", "a member of the file this version does not know, as it was read"}};
    // The keys are the names that ref and the answer column of the route table use, so renaming
    // one means changing those too. The four entries ending in Message are named by no route: they
    // describe what travels over the WebSocket, which the paths have no place for.
    ordered_json schemas = {
        {"Ok", object_of({{"ok", true_flag()}})},
        {"Envelope", object_of({{"ok", {{"const", false}}}, {"error", {{"type", "string"}}}})},
        {"Detail", object_of({{"detail", {{"type", "string"}}}})},
        {"Failure", {{"anyOf", {ref("Envelope"), ref("Detail")}}}},
        {"LatLon", record_schema(LAT_LON)},
        {"Device", device_schema()},
        {"Devices", array_of(ref("Device"))},
        {"Connected", object_of({{"ok", true_flag()}, {"device", std::move(connected)}})},
        {"PhoneStatus", phone_status_schema()},
        {"Mover", mover_schema()},
        {"State", state_schema()},
        {"Favourite", record_schema(FAVOURITE)},
        {"Favourites", array_of(ref("Favourite"))},
        {"HistoryEntry", record_schema(HISTORY_ENTRY)},
        {"History", array_of(ref("HistoryEntry"))},
        {"SavedRoute", std::move(saved_route)},
        {"SavedRoutes", array_of(ref("SavedRoute"))},
        {"Store", std::move(store)},
        {"Jump",
         object_of({{"from", pair_schema()}, {"to", pair_schema()}, {"ts", {{"type", "number"}}}})},
        {"Jumps", {{"type", "object"}, {"additionalProperties", ref("Jump")}}},
        {"SetupReport", setup_report_schema()},
        {"DeveloperMode", object_of({{"ok", true_flag()}, {"message", {{"type", "string"}}}})},
        {"Report", {{"type", "object"}}},
        {"Places", array_of(object_of({{"label", {{"type", "string"}}},
                                       {"lat", {{"type", "number"}}},
                                       {"lon", {{"type", "number"}}},
                                       {"kind", {{"type", "string"}}}}))},
        {"PlaceName", object_of({{"label", {{"type", "string"}}}})},
        {"RoutePoints", object_of({{"ok", true_flag()}, {"points", array_of(pair_schema())}})},
        {"Document", {{"type", "object"}}},
        // The live channel at /ws: the server sends the state after every
        // change; the page steers and pings.
        {"StateMessage", object_of({{"type", {{"const", "state"}}}, {"state", ref("State")}})},
        {"SteerMessage", object_of({{"type", {{"const", "steer"}}},
                                    {"heading", nullable("number")},
                                    {"active", {{"description", "read for its truth"}}},
                                    {"speed", nullable("number")},
                                    {"udid", nullable("string")}},
                                   {"heading", "active", "speed", "udid"})},
        {"PingMessage", object_of({{"type", {{"const", "ping"}}}})},
        // After every change of the store, to every client: pages read GET
        // /api/store again.
        {"StoreMessage",
         object_of(
             {{"type", {{"const", "store"}}},
              {"changed", {{"enum", {"favourites", "history", "routes", "settings", "jumps"}}}}})},
    };
    return {{"schemas", std::move(schemas)}};
}

ordered_json json_content(ordered_json schema) {
    return {{"application/json", {{"schema", std::move(schema)}}}};
}

// `component` is a key of components, never a schema, so an answer of a new shape needs an entry
// there first.
ordered_json answer(std::string_view description, std::string_view component) {
    return {{"description", description}, {"content", json_content(ref(component))}};
}

ordered_json request_body(const BodyRecord& body) {
    // Follows the kinds of checked_body: a body is required for fields and route, where the record
    // must fit, and not for options and phone, where an empty body is accepted as {}.
    switch (body.kind) {
        case BodyRecord::Kind::fields:
            return {{"required", true}, {"content", json_content(record_schema(body.fields))}};
        case BodyRecord::Kind::route:
            return {{"required", true},
                    {"content", json_content(record_schema(route_fields(body.fields)))}};
        case BodyRecord::Kind::options:
            return {{"required", false}, {"content", json_content({{"type", "object"}})}};
        case BodyRecord::Kind::phone:
            // One field viewed as a record of length one. The schema tells what is read from the
            // body; checked_body does not refuse a body that fails to fit it.
            return {{"required", false},
                    {"content", json_content(record_schema(RecordSpec(&PHONE_FIELD, 1)))}};
        case BodyRecord::Kind::none:
            break;
    }
    // Null stands for a route without a body, and operation then leaves requestBody out.
    return nullptr;
}

// What the server refuses before any route sees the request, whichever it
// names; a change needs the server's own page, as its Origin says.
void add_request_refusals(std::map<std::string, ordered_json>& responses, bool changes) {
    // Only the plain form of 400: operation replaces it for a route whose action can fail.
    responses["400"] = answer("The request is malformed", "Detail");
    if (changes)
        responses["403"] = answer("The request comes from a page of another site", "Detail");
    responses["413"] = answer("The body is too large", "Detail");
    responses["414"] = answer("The target is too long", "Detail");
    responses["415"] = answer("The body is not JSON", "Detail");
    responses["421"] = answer("The request names a host other than this server", "Detail");
    responses["431"] = answer("The header fields are too large", "Detail");
    responses["503"] = answer("Too many requests are unfinished: try again", "Detail");
}

std::vector<std::string> path_params(std::string_view path) {
    std::vector<std::string> names;
    // Each "{" needs its "}" after it. In "/api/routes/{idx}/name" the braces are at 12 and 16, so
    // the name starts at 13 and has 16 - 12 - 1 = 3 characters, "idx"; the search then goes on
    // from 13.
    for (std::size_t open = path.find('{'); open != std::string_view::npos;
         open = path.find('{', open + 1))
        names.emplace_back(path.substr(open + 1, path.find('}', open) - open - 1));
    return names;
}

ordered_json operation(const ApiRoute& route) {
    ordered_json op = {{"summary", route.summary}};
    ordered_json params = ordered_json::array();
    // Every placeholder in a path is described as a required integer, which fits the {idx} of the
    // table. A placeholder of another type would need its own rule here.
    for (const std::string& name : path_params(route.path))
        params.push_back({{"name", name},
                          {"in", "path"},
                          {"required", true},
                          {"schema", {{"type", "integer"}}}});
    // A number that does not read, or a text that is missing, is refused.
    bool params_refused = !params.empty();
    for (const QueryParam& q : route.query) {
        params.push_back({{"name", q.name},
                          {"in", "query"},
                          {"required", q.required},
                          {"schema", {{"type", q.number ? "number" : "string"}}}});
        // One parameter that can misfit is enough for a 422. The required q and the number lat
        // count; the udid of /api/setup, an optional text, does not, so that route documents no
        // 422.
        params_refused = params_refused || q.required || q.number;
    }
    // params is given away here, so whether the path had parameters must be settled before, as it
    // is above.
    if (!params.empty())
        op["parameters"] = std::move(params);
    if (ordered_json body = request_body(route.body); !body.is_null())
        op["requestBody"] = std::move(body);

    // The phone kind is left out because checked_body turns whatever misfits into {} instead of
    // refusing it.
    const bool body_refused = route.body.kind == BodyRecord::Kind::fields ||
                              route.body.kind == BodyRecord::Kind::route ||
                              route.body.kind == BodyRecord::Kind::options;
    // The map sorts by key, and as the statuses all have three digits, their text order is their
    // numeric order whatever order they are added in. Assigning a status again replaces its
    // answer.
    std::map<std::string, ordered_json> responses = {{"200", answer("Done", route.answer)}};
    // Comes before the route's own refusals, whose 400 must win over the general one. The
    // string_view makes this a comparison of characters; two bare const char* would compare
    // addresses.
    add_request_refusals(responses, route.method != std::string_view("GET"));
    // A failed action's envelope shares its status with a malformed request.
    if (route.refusals & REFUSES_ACTION)
        responses["400"] = answer("The action failed, or the request is malformed", "Failure");
    // The refusals are bits, tested one by one: STALE in the route table is 3, so such a route
    // gets both the 400 above and this 409.
    if (route.refusals & REFUSES_STALE_LIST)
        responses["409"] = answer("The list changed since it was read", "Envelope");
    if (body_refused || params_refused)
        responses["422"] = answer("The request does not fit its record", "Detail");
    // Written for each route without a condition, since the `answer` coroutine in api_routes.cpp
    // turns whatever an endpoint throws into a reply.
    responses["500"] = answer("An unforeseen failure", "Detail");
    if (route.refusals & REFUSES_SERVICE_FAILURE)
        responses["502"] = answer("The outside service failed", "Detail");
    op["responses"] = ordered_json::object();
    // Copied in map order into an object that keeps insertion order, so the statuses stay sorted
    // in the text.
    for (auto& [status, response] : responses)
        op["responses"][status] = std::move(response);
    return op;
}

// OpenAPI wants the method in lower case as a key. Works only on the letters A to Z, as the
// table's methods are: 'G' - 'A' + 'a' is 'g', while any other character would be shifted into a
// wrong one.
std::string lower(std::string_view method) {
    std::string out(method);
    for (char& c : out)
        c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::string& document_text() {
    // Built at the first request and kept until the program ends, which suits a table that does
    // not change. Initialisation of a local static is safe between threads, and if building
    // throws, the next call tries again.
    static const std::string text = openapi_document().dump();
    return text;
}

}  // namespace

// Describes a record from the same specs its validation uses. Each field is listed under
// properties, and a required one under required as well. Unlike object_of, it writes the required
// list even when it is empty.
ordered_json record_schema(RecordSpec fields) {
    ordered_json properties = ordered_json::object();
    ordered_json required = ordered_json::array();
    for (const FieldSpec& field : fields) {
        properties[std::string(field.name)] = field_schema(field);
        if (field.required)
            required.push_back(field.name);
    }
    // Undeclared members are dropped, not refused.
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", std::move(required)},
            {"additionalProperties", true}};
}

ordered_json openapi_document() {
    ordered_json paths = ordered_json::object();
    // Routes that share a path meet under one key: POST and DELETE of /api/favourites/{idx} become
    // its "post" and "delete". Two rows with the same method and path would leave only the later
    // one.
    for (const ApiRoute& route : api_route_table())
        paths[route.path][lower(route.method)] = operation(route);
    // The key order here is the order in the text, as ordered_json keeps it.
    return {
        {"openapi", "3.1.0"},
        {"info",
         {{"title", "Wandrel"},
          {"version", program_version()},
          {"description",
           "The local API of Wandrel. The live channel at /ws (a WebSocket) sends a StateMessage "
           "after every change of the state, a StoreMessage after every change of the store, "
           "and takes SteerMessage and PingMessage."}}},
        {"servers", {{{"url", "http://127.0.0.1:2864"}}}},
        {"paths", std::move(paths)},
        {"components", components()},
    };
}

// The call goes unread, but the parameter has to stay: `on` hands this function over as the
// handler unchanged, so it must have the endpoints' signature.
awaitable<HttpResponse> api_openapi(ApiCall&) {
    co_return json_text_reply(document_text());
}

}  // namespace wandrel::server
