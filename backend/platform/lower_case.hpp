#pragma once

namespace wandrel::platform {

// A Unicode letter's lower case by the system's own tables (itself for what
// has none), whatever the user's locale.
char32_t lower_case(char32_t letter);

}  // namespace wandrel::platform
