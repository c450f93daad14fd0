#include "backend/server/api/replies.hpp"

#include <nlohmann/json.hpp>

#include "backend/common/json_text.hpp"
#include "backend/common/log.hpp"
#include "backend/device/failure.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/api/api_error.hpp"
#include "backend/server/shared/records.hpp"
#include "backend/server/store/store.hpp"

namespace wandrel::server {

using nlohmann::ordered_json;

namespace {

constexpr logging::Logger server_log{"wandrel"};

}  // namespace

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

HttpResponse failure_reply(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ValidationError& e) {
        return detail_reply(e.what(), 422);
    } catch (const ApiError& e) {
        return envelope_reply(e.what(), e.status());
    } catch (const StoreConflict& e) {
        return envelope_reply(e.what(), 409);
    } catch (const StoreWriteError& e) {
        return envelope_reply(e.what());
    } catch (const device::Failure& e) {
        return envelope_reply(e.what());
    } catch (const motion::MoverError& e) {
        return envelope_reply(e.what());
    } catch (const std::exception& e) {
        server_log.error(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        server_log.error("unexpected failure");
    }
    return detail_reply("Internal Server Error", 500);
}

}  // namespace wandrel::server
