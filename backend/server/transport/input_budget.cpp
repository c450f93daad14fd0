#include "backend/server/transport/input_budget.hpp"

#include "backend/common/log.hpp"

namespace wandrel::server {

namespace {

constexpr logging::Logger http_log{"wandrel.http"};

}  // namespace

void InputBudget::hold(Unfinished& input, std::size_t held) {
    total_ = total_ - input.held + held;
    input.held = held;
    while (total_ > limit_) {
        Unfinished* largest = nullptr;
        for (Unfinished* each : unfinished_)
            if (!largest || each->held > largest->held)
                largest = each;
        if (!largest || largest->held == 0)
            return;
        http_log.warning("refused the largest unfinished request: all of them hold too much");
        total_ -= largest->held;
        largest->held = 0;
        largest->cut = true;
        largest->interrupt();
    }
}

}  // namespace wandrel::server
