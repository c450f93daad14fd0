#pragma once

#include <memory>

namespace wandrel::platform {

// While an active one lives, Ctrl+C is only noted, from the moment it is
// made: whenever it comes, the caller sees it in asked() and stops what it
// began. Here that is SIGINT (system calls under way go on rather than fail
// half-way); on Windows, the console's Ctrl+C and Ctrl+Break.
class InterruptLatch {
  public:
    explicit InterruptLatch(bool active);
    ~InterruptLatch();
    InterruptLatch(const InterruptLatch&) = delete;
    InterruptLatch& operator=(const InterruptLatch&) = delete;

    bool asked() const;

  private:
    // What Ctrl+C did before, put back at the end.
    struct Before;
    std::unique_ptr<Before> before_;
};

}  // namespace wandrel::platform
