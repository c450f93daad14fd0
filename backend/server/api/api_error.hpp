#pragma once

#include "backend/server/shared/failures.hpp"

namespace wandrel::server {

// An endpoint's own refusal of an action it was asked for.
class ApiError : public ActionRefused {
  public:
    using ActionRefused::ActionRefused;
};

}  // namespace wandrel::server
