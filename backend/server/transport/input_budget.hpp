#pragma once

#include <cstddef>
#include <functional>
#include <set>

namespace wandrel::server {

// What one connection holds of a request or live message it has not
// finished sending, counted towards the budget of all connections.
struct Unfinished {
    std::size_t held = 0;
    bool cut = false;                 // refused for the budget's sake
    std::function<void()> interrupt;  // ends the read under way
};

// What all connections hold of requests and live messages they have not
// finished sending; past the limit the connections holding most are cut
// until the rest fits.
class InputBudget {
  public:
    explicit InputBudget(std::size_t limit) : limit_(limit) {}

    void enter(Unfinished& input) { unfinished_.insert(&input); }
    void leave(Unfinished& input) {
        hold(input, 0);
        unfinished_.erase(&input);
    }
    // `input` now holds `held` bytes.
    void hold(Unfinished& input, std::size_t held);

  private:
    std::size_t limit_;
    std::set<Unfinished*> unfinished_;
    std::size_t total_ = 0;
};

}  // namespace wandrel::server
