#pragma once

#include <string>

namespace wandrel::platform {

// Sets an environment variable of this process (and of the programs it
// starts); keeps a value already there unless `replace`. On Windows an empty
// value removes the variable, as its C runtime does.
void set_environment(const std::string& name, const std::string& value, bool replace = true);
void unset_environment(const std::string& name);

}  // namespace wandrel::platform
