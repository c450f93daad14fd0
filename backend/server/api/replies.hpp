#pragma once

#include <exception>

#include "backend/server/shared/answers.hpp"

namespace wandrel::server {

// The answer to a handler's failure: the one place that gives each kind of
// failure its status and shape. An action refused (by an endpoint, the
// phones, the store, the road-route service, the phone itself or the Mover)
// is the error envelope with 400, a change made on a stale list the envelope
// with 409, a request that does not fit its record {"detail": text} with
// 422, and what nobody foresaw {"detail": "Internal Server Error"} with 500.
HttpResponse failure_reply(std::exception_ptr failure);

}  // namespace wandrel::server
