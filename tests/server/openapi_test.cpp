#include "backend/server/api/openapi.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/server/api/api_routes.hpp"
#include "backend/server/shared/records.hpp"
#include "tests/server/test_client.hpp"

namespace {

using nlohmann::ordered_json;
using namespace wandrel;

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> required_of(server::RecordSpec fields) {
    std::vector<std::string> names;
    for (const auto& field : fields) {
        if (field.required)
            names.emplace_back(field.name);
    }
    return names;
}

void each_ref(const ordered_json& value, std::vector<std::string>& refs) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (key == "$ref" && member.is_string())
                refs.push_back(member.get<std::string>());
            else
                each_ref(member, refs);
        }
    } else if (value.is_array()) {
        for (const auto& item : value)
            each_ref(item, refs);
    }
}

TEST(OpenApi, DescribesEveryRouteOfTheTableAndNothingElse) {
    const ordered_json doc = server::openapi_document();
    std::set<std::pair<std::string, std::string>> routes, described;
    for (const auto& route : server::api_route_table())
        routes.emplace(route.path, lower(route.method));
    for (const auto& [path, operations] : doc.at("paths").items()) {
        for (const auto& [method, operation] : operations.items())
            described.emplace(path, method);
    }
    EXPECT_EQ(described, routes);
    EXPECT_TRUE(routes.contains({"/api/openapi.json", "get"}));
}

TEST(OpenApi, RequestBodiesRequireWhatTheirRecordsRequire) {
    const ordered_json doc = server::openapi_document();
    for (const auto& route : server::api_route_table()) {
        using Kind = server::BodyRecord::Kind;
        if (route.body.kind != Kind::fields && route.body.kind != Kind::route)
            continue;
        SCOPED_TRACE(route.path);
        const ordered_json& body = doc["paths"][route.path][lower(route.method)]["requestBody"];
        EXPECT_EQ(body.at("required"), true);
        const ordered_json& schema = body["content"]["application/json"]["schema"];
        EXPECT_EQ(schema.at("required"), required_of(route.body.fields));
        for (const auto& field : route.body.fields)
            EXPECT_TRUE(schema["properties"].contains(field.name)) << field.name;
        if (route.body.kind == Kind::route) {
            for (const auto& field : server::ROUTE_SETTINGS)
                EXPECT_TRUE(schema["properties"].contains(field.name)) << field.name;
        }
        // Undeclared members are dropped, not refused.
        EXPECT_EQ(schema.at("additionalProperties"), true);
        EXPECT_TRUE(doc["paths"][route.path][lower(route.method)]["responses"].contains("422"));
    }
    const ordered_json& schemas = doc["components"]["schemas"];
    EXPECT_EQ(schemas["LatLon"]["required"], required_of(server::LAT_LON));
    EXPECT_EQ(schemas["Favourite"]["required"], required_of(server::FAVOURITE));
    EXPECT_EQ(schemas["HistoryEntry"]["required"], required_of(server::HISTORY_ENTRY));
    EXPECT_EQ(schemas["SavedRoute"]["required"], required_of(server::SAVED_ROUTE));
}

TEST(OpenApi, FieldsBecomeTheSchemasTheirChecksAllow) {
    using server::FieldType;
    static constexpr server::NumberRange range{-1.0, 5.0, "a test", ""};
    const struct {
        server::FieldSpec field;
        ordered_json schema;
    } cases[] = {
        {{"n", FieldType::number, true, 0, &range},
         {{"type", "number"}, {"minimum", -1.0}, {"maximum", 5.0}}},
        {{"n", FieldType::number, false}, {{"type", {"number", "null"}}}},
        {{"b", FieldType::boolean, false, 0, nullptr, true}, {{"type", "boolean"}}},
        {{"t", FieldType::text, true, 7}, {{"type", "string"}, {"maxLength", 7}}},
        {{"t", FieldType::text, false}, {{"type", {"string", "null"}}}},
        {{"s", FieldType::stops, true},
         {{"type", "array"},
          {"items", {{"$ref", "#/components/schemas/LatLon"}}},
          {"maxItems", server::MAX_ROUTE_STOPS}}},
        {{"l", FieldType::line, false, 0, nullptr, true},
         {{"type", "array"},
          {"items",
           {{"type", "array"},
            {"prefixItems", {{{"type", "number"}}, {{"type", "number"}}}},
            {"minItems", 2},
            {"maxItems", 2}}},
          {"maxItems", server::MAX_LINE_POINTS}}},
        {{"ts", FieldType::times, false, 0, &range, true},
         {{"type", "array"},
          {"items", {{"type", {"number", "null"}}, {"minimum", -1.0}, {"maximum", 5.0}}},
          {"maxItems", server::MAX_LINE_POINTS}}},
        {{"w", FieldType::whole, false, 0, &range, true, "A note."},
         {{"type", "integer"}, {"minimum", -1.0}, {"maximum", 5.0}, {"description", "A note."}}},
    };
    for (const auto& c : cases) {
        const ordered_json schema = server::record_schema(server::RecordSpec(&c.field, 1));
        EXPECT_EQ(schema["properties"][std::string(c.field.name)], c.schema) << c.schema.dump();
    }
}

TEST(OpenApi, EveryReferenceNamesAComponent) {
    const ordered_json doc = server::openapi_document();
    std::vector<std::string> refs;
    each_ref(doc, refs);
    ASSERT_FALSE(refs.empty());
    for (const std::string& ref : refs) {
        ASSERT_EQ(ref.rfind("#/", 0), 0u) << ref;
        EXPECT_TRUE(doc.contains(ordered_json::json_pointer(ref.substr(1)))) << ref;
    }
}

TEST(OpenApi, AnswersTheSameDocumentOverHttp) {
    wandrel::testing::TestServer app(true);
    const wandrel::testing::Reply reply = app.get("/api/openapi.json");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.headers.at("Content-Type"), "application/json");
    const ordered_json doc = reply.json();
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_EQ(doc["info"]["title"], "Wandrel");
    EXPECT_EQ(doc, server::openapi_document());
    EXPECT_EQ(app.get("/api/openapi.json").body, reply.body);
}

}  // namespace
