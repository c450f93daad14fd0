#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "backend/platform/environment.hpp"

namespace wandrel::test {

// Sets an environment variable, or removes it, for the length of a scope,
// and puts it back as it was.
class ScopedVariable {
  public:
    ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* v = std::getenv(name_.c_str()))
            before_ = v;
        set(std::move(value));
    }
    ~ScopedVariable() { set(before_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    void set(std::optional<std::string> value) {
        if (value)
            platform::set_environment(name_, *value);
        else
            platform::unset_environment(name_);
    }

  private:
    std::string name_;
    std::optional<std::string> before_;
};

}  // namespace wandrel::test
