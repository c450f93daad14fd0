#pragma once

#include <functional>
#include <memory>
#include <string>

namespace wandrel::shell {

// The native web-view windows the shell needs, whatever the platform's
// toolkit: Linux has WebKitGTK here; macOS (WKWebView) would sit behind the
// same interface. Windows has none here: the shell opens Edge in app mode.
class WindowToolkit {
  public:
    struct UrlWindow {
        std::string title, url;
        int width = 1280, height = 820, min_width = 960, min_height = 640;
        std::string background = "#0e1626";
        // Lets a WebDriver session (WebKitWebDriver) drive this window.
        bool automation = false;
    };
    struct HtmlWindow {
        std::string title, html;
        int width = 480, height = 220;
    };

    virtual ~WindowToolkit() = default;
    // `closed` runs once the window has closed.
    virtual void open(const UrlWindow& window, std::function<void()> closed) = 0;
    virtual void open(const HtmlWindow& window, std::function<void()> closed) = 0;
    // Runs the toolkit's loop on this thread until every window is closed.
    virtual void run() = 0;
};

// The toolkit, or nothing when there is none or it cannot start (no display).
std::unique_ptr<WindowToolkit> load_toolkit();

}  // namespace wandrel::shell
