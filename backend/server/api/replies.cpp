#include "backend/server/api/replies.hpp"

#include <string>

#include "backend/common/log.hpp"
#include "backend/device/failure.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/shared/failures.hpp"

namespace wandrel::server {

namespace {

constexpr logging::Logger server_log{"wandrel"};

}  // namespace

HttpResponse failure_reply(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ValidationError& e) {
        return detail_reply(e.what(), 422);
    } catch (const StoreConflict& e) {
        return envelope_reply(e.what(), 409);
    } catch (const ActionRefused& e) {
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
