#include "backend/app_main/shell.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio.hpp>

#include "backend/server/app.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/program_run.hpp"

#if WANDREL_HAS_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A demo server in its own folders, for the port choice.
std::unique_ptr<wandrel::server::App> demo_app(const fs::path& base) {
    fs::create_directories(base / "frontend");
    fs::create_directories(base / "data");
    return std::make_unique<wandrel::server::App>(
        wandrel::server::AppOptions{.demo = true, .root = base, .data_dir = base / "data"});
}

TEST(ShellPort, TakesAnotherWhenThePreferredOneIsBusy) {
    const fs::path base =
        fs::temp_directory_path() / ("wandrel-shell-" + std::to_string(::getpid()));
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short busy = holder.local_endpoint().port();
    auto first = demo_app(base / "a");
    const unsigned short chosen = wandrel::shell::listen_on(*first, busy);
    EXPECT_NE(chosen, busy);
    EXPECT_NE(chosen, 0);

    holder.close();
    auto second = demo_app(base / "b");
    EXPECT_EQ(wandrel::shell::listen_on(*second, busy), busy) << "a free preferred port is taken";
    first.reset();
    second.reset();
    fs::remove_all(base);
}

TEST(ShellCommandLine, AskedForItsUsageOrGivenAnUnknownOptionItStartsNothing) {
    wandrel::testing::expect_usage_and_nothing_started(WANDREL_SHELL_EXE,
                                                       {"--demo", "--automation"});
}

// The shell as its own process, with what it prints read back.
class ShellProcess {
  public:
    explicit ShellProcess(std::vector<std::string> env_changes)
        : base_(fs::temp_directory_path() / ("wandrel-shell-" + std::to_string(::getpid()))) {
        fs::create_directories(base_);
        child_.emplace(
            WANDREL_SHELL_EXE, std::vector<std::string>{"--demo"},
            wandrel::testing::ChildStart{.data_home = base_, .changes = std::move(env_changes)});
    }
    ~ShellProcess() {
        child_.reset();
        fs::remove_all(base_);
    }
    std::string first_line() { return child_->line(); }
    // What the shell wrote on standard error, read until it closes or for at
    // most a few seconds: the window's helper processes may hold it open.
    std::string rest_of_stderr() { return child_->rest_of_err(); }
    int wait_exit(std::chrono::seconds limit) { return child_->wait_exit(limit); }
    void signal(int sig) { child_->signal(sig); }

  private:
    fs::path base_;
    std::optional<wandrel::testing::ChildProcess> child_;
};

TEST(ShellFallback, WithoutADisplayItPrintsTheAddressAndEndsOnCtrlC) {
    ShellProcess shell({});
    const std::string line = shell.first_line();
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(R"(Wandrel running at http://127\.0\.0\.1:\d+\. Press Ctrl\+C to quit\.)")))
        << line;
    shell.signal(SIGINT);
    EXPECT_EQ(shell.wait_exit(10s), 0);
    EXPECT_EQ(shell.rest_of_stderr().find("window closed"), std::string::npos)
        << "no window on this path";
}

#if WANDREL_HAS_X11
// Finds a top-level window by its title below the root.
Window find_window(Display* d, Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match)
            return w;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i)
        found = find_window(d, children[i], title);
    if (children)
        XFree(children);
    return found;
}

// How many distinct colours a sample of the window's pixels holds.
std::size_t colours_in(Display* d, Window w) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable)
        return 0;
    XImage* img = XGetImage(d, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!img)
        return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < attrs.height; y += 7)
        for (int x = 0; x < attrs.width; x += 7)
            seen.insert(XGetPixel(img, x, y));
    XDestroyImage(img);
    return seen.size();
}

// A private X display of `screen` size, ended with the test.
class XDisplay {
  public:
    explicit XDisplay(const std::string& screen)
        : name_(":" + std::to_string(90 + (::getpid() + next_++) % 50)) {
        std::vector<std::string> xargs{"/usr/bin/Xvfb", name_,       "-screen", "0",
                                       screen + "x24",  "-nolisten", "tcp"};
        std::vector<char*> xargv;
        for (auto& a : xargs)
            xargv.push_back(a.data());
        xargv.push_back(nullptr);
        if (posix_spawn(&pid_, xargv[0], nullptr, nullptr, xargv.data(), environ) != 0)
            pid_ = 0;
        for (int i = 0; i < 200 && pid_ && !display_; ++i) {
            std::this_thread::sleep_for(25ms);
            display_ = XOpenDisplay(name_.c_str());
        }
        // Windows come and go while the tree is walked (the web view's
        // helpers): a window gone in between is no error of the test's.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XDisplay() {
        if (display_)
            XCloseDisplay(display_);
        if (pid_) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    Display* get() const { return display_; }
    const std::string& name() const { return name_; }

    // The shell's window, once it is there (0 if it never comes).
    Window shell_window() const {
        Window w = 0;
        for (int i = 0; i < 600 && !w; ++i) {
            std::this_thread::sleep_for(50ms);
            w = find_window(display_, DefaultRootWindow(display_), "Wandrel");
        }
        return w;
    }

    // Closes `w` as a window manager would (again if a busy machine lost
    // it); the shell's exit status, or -1 when it had to be killed.
    int close(Window w, ShellProcess& shell) const {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        int status = -1;
        for (int attempt = 0; attempt < 10 && status == -1; ++attempt) {
            XSendEvent(display_, w, False, NoEventMask, &ev);
            XFlush(display_);
            status = shell.wait_exit(3s);
        }
        if (status == -1)
            shell.signal(SIGKILL);  // so that reading its output ends
        return status;
    }

  private:
    static inline int next_ = 0;
    std::string name_;
    pid_t pid_ = 0;
    Display* display_ = nullptr;
};

TEST(ShellWindow, OpensTheInterfaceAndRestoresWhenClosed) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    const XDisplay x("1600x1000");
    ASSERT_NE(x.get(), nullptr) << "Xvfb did not start";
    ShellProcess shell({"DISPLAY=" + x.name(), "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"});
    const Window w = x.shell_window();
    ASSERT_NE(w, 0u) << "no window titled Wandrel";
    std::size_t colours = 0;
    for (int i = 0; i < 400 && colours < 4; ++i) {
        std::this_thread::sleep_for(50ms);
        colours = colours_in(x.get(), w);
    }
    EXPECT_GE(colours, 4u) << "the window stays blank";

    EXPECT_EQ(x.close(w, shell), 0);
    // The App gave the phone its real position back and stopped in order.
    const std::string said = shell.rest_of_stderr();
    EXPECT_NE(said.find("window closed; giving the phone its real position"), std::string::npos)
        << said;
    EXPECT_NE(said.find("wandrel.shell INFO stopped"), std::string::npos) << said;
}

// A screen smaller than the window's own size gets a window within it.
TEST(ShellWindow, OnAScreenSmallerThanItsSizeItOpensWithinIt) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    const XDisplay x("1024x600");
    ASSERT_NE(x.get(), nullptr) << "Xvfb did not start";
    ShellProcess shell({"DISPLAY=" + x.name(), "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"});
    const Window w = x.shell_window();
    ASSERT_NE(w, 0u) << "no window titled Wandrel";
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(x.get(), w, &attrs));
    EXPECT_LE(attrs.width, 1024);
    EXPECT_LE(attrs.height, 600);
    EXPECT_EQ(x.close(w, shell), 0);
}
#endif

}  // namespace
