/*
 * Checks how failure_reply turns an exception into an HTTP answer. One table pairs each failure
 * with its expected status and exact JSON body, and a single loop runs them all, so a new kind of
 * failure needs just a new row.
 */
#include "backend/server/api/replies.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/device/failure.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/api/api_error.hpp"
#include "backend/server/shared/failures.hpp"

namespace {

using namespace wandrel::server;

// Each failure an endpoint may leave with becomes one of the two answer
// shapes, with the status its kind calls for; nothing else leaks its text.
TEST(FailureReply, EachKindOfFailureHasItsShapeAndStatus) {
    struct Row {
        const char* what;
        // An exception_ptr can hold any thrown type, so unrelated exceptions, and even a plain
        // int, fit in the same table.
        std::exception_ptr failure;
        unsigned status;
        const char* body;
    };
    // A request that does not fit and an unforeseen failure answer with a detail member; the
    // refusals meant for the user answer with ok false and an error text. Among those refusals
    // just the stale list gets 409, the others 400. The last two rows guard against leaks: the
    // text "index 7 of 3" must not appear in the body, and the int 42 must be caught although it
    // is no std::exception.
    const Row rows[] = {
        {"a request that does not fit",
         std::make_exception_ptr(ValidationError("body.lat: required")), 422,
         R"({"detail":"body.lat: required"})"},
        {"an endpoint's own refusal", std::make_exception_ptr(ApiError("No iPhone found.")), 400,
         R"({"ok":false,"error":"No iPhone found."})"},
        {"a phone that is not in use", std::make_exception_ptr(PhoneNotInUse()), 400,
         R"({"ok":false,"error":"That iPhone is not connected."})"},
        {"a following that can't be", std::make_exception_ptr(FollowRefused("Not itself.")), 400,
         R"({"ok":false,"error":"Not itself."})"},
        {"no road route", std::make_exception_ptr(RoadRouteFailed("No route.")), 400,
         R"({"ok":false,"error":"No route."})"},
        {"a route name already saved", std::make_exception_ptr(RouteNameTaken("Home")), 400,
         R"({"ok":false,"error":"A route named “Home” is already saved: choose another name."})"},
        {"a change made on a stale list", std::make_exception_ptr(StoreConflict("Changed.")), 409,
         R"({"ok":false,"error":"Changed."})"},
        {"a change that can't be kept", std::make_exception_ptr(StoreWriteError("Disk full.")), 400,
         R"({"ok":false,"error":"Disk full."})"},
        {"the phone's trouble",
         std::make_exception_ptr(wandrel::device::bridge_failure("Not connected to a phone.")), 400,
         R"({"ok":false,"error":"Not connected to a phone."})"},
        {"a mistake the Mover tells",
         std::make_exception_ptr(wandrel::motion::MoverError("Teleport somewhere first.")), 400,
         R"({"ok":false,"error":"Teleport somewhere first."})"},
        {"what nobody foresaw", std::make_exception_ptr(std::logic_error("index 7 of 3")), 500,
         R"({"detail":"Internal Server Error"})"},
        {"not even an exception", std::make_exception_ptr(42), 500,
         R"({"detail":"Internal Server Error"})"},
    };
    for (const Row& row : rows) {
        const HttpResponse reply = failure_reply(row.failure);
        // The row's description is added to each message, since all rows fail at the same place in
        // the code.
        EXPECT_EQ(reply.status, row.status) << row.what;
        EXPECT_EQ(reply.body, row.body) << row.what;
        EXPECT_EQ(reply.content_type, "application/json") << row.what;
    }
}

}  // namespace
