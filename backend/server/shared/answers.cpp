#include "backend/server/shared/answers.hpp"

#include <nlohmann/json.hpp>

#include "backend/common/json_text.hpp"

namespace wandrel::server {

using nlohmann::ordered_json;

HttpResponse json_reply(const ordered_json& value, unsigned status) {
    return {status, "application/json", write_json(value)};
}

HttpResponse json_text_reply(std::string text, unsigned status) {
    return {status, "application/json", std::move(text)};
}

HttpResponse ok_reply() {
    return json_text_reply(R"({"ok":true})");
}

HttpResponse envelope_reply(std::string_view error, unsigned status) {
    return json_reply({{"ok", false}, {"error", error}}, status);
}

HttpResponse detail_reply(std::string_view detail, unsigned status) {
    return json_reply({{"detail", detail}}, status);
}

}  // namespace wandrel::server
