#include "backend/platform/interrupt_latch.hpp"

#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace wandrel::platform {

namespace {

volatile std::sig_atomic_t interrupt_asked = 0;

}  // namespace

#if defined(_WIN32)

namespace {

BOOL WINAPI note_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    interrupt_asked = 1;
    return TRUE;
}

}  // namespace

struct InterruptLatch::Before {};

InterruptLatch::InterruptLatch(bool active) {
    if (!active)
        return;
    before_ = std::make_unique<Before>();
    ::SetConsoleCtrlHandler(note_interrupt, TRUE);
}

InterruptLatch::~InterruptLatch() {
    if (before_)
        ::SetConsoleCtrlHandler(note_interrupt, FALSE);
}

#else

namespace {

extern "C" void note_interrupt(int) {
    interrupt_asked = 1;
}

}  // namespace

struct InterruptLatch::Before {
    struct sigaction action {};
};

InterruptLatch::InterruptLatch(bool active) {
    if (!active)
        return;
    before_ = std::make_unique<Before>();
    struct sigaction noted {};
    noted.sa_handler = note_interrupt;
    sigemptyset(&noted.sa_mask);
    noted.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &noted, &before_->action);
}

InterruptLatch::~InterruptLatch() {
    if (before_)
        ::sigaction(SIGINT, &before_->action, nullptr);
}

#endif

bool InterruptLatch::asked() const {
    return interrupt_asked != 0;
}

}  // namespace wandrel::platform
