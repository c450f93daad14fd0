#pragma once

#include <stdexcept>
#include <string>

namespace wandrel::server {

// A failure an endpoint reports to the user. It leaves the handler as an
// exception; one place turns it into its answer: status 400 carries the
// error envelope {"ok": false, "error": text}.
class ApiError : public std::runtime_error {
  public:
    explicit ApiError(const std::string& text, unsigned status = 400)
        : std::runtime_error(text), status_(status) {}
    unsigned status() const noexcept { return status_; }

  private:
    unsigned status_;
};

}  // namespace wandrel::server
