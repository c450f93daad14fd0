#include "window.hpp"

namespace wandrel::shell {

// Built where no web-view toolkit is available: the shell falls back to the browser.
std::unique_ptr<WindowToolkit> load_toolkit() {
    return nullptr;
}

}  // namespace wandrel::shell
