#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/device/bridge.hpp"
#include "backend/motion/mover.hpp"

namespace wandrel::server {

// One phone's session and its own movement: a bridge to the phone and the
// Mover whose positions go through it.
struct PhoneSlot {
    PhoneSlot(boost::asio::any_io_executor executor, std::shared_ptr<device::DeviceLibrary> library,
              motion::MoverOptions mover_options);

    device::Bridge bridge;
    motion::Mover mover;
    // The phone this slot is for, once a connect found it, and its name.
    std::optional<std::string> udid;
    std::string name;
    // The phone whose positions this one is given, each moved by this
    // phone's own offset (and sent with its own jitter).
    std::optional<std::string> following;
    // Whether the follower has come to its leader: until then a leader more
    // than a short walk away is travelled to, not jumped to.
    bool joined = false;
    // On its way to the leader, on a route of its own.
    bool travelling = false;

    // Connected, or lost and waiting to be reconnected.
    bool in_use() const;
    // A connect is under way.
    bool opening() const;
    // Free to serve another phone: not in use, not opening, not moving.
    bool spare() const;
    // Told after every change of the Mover.
    std::function<void()> on_moved;

    // The newest position of the leader not yet sent on, and whether a send
    // is under way: a slow phone gets the latest, never a queue.
    std::optional<motion::Coord> echo_due;
    bool echoing = false;
};

// A turn of the joystick, whichever way it comes.
struct Steer {
    std::optional<double> heading;
    bool active = false;
    std::optional<double> speed;
    std::optional<std::string> udid;  // none: the current phone
};

// The phones in use, each with its own session and movement. The first slot
// is there from the start and follows phones being plugged in and pulled out
// for all of them. Actions without a phone named go to the current one: the
// one connected or chosen last. With one phone this is the one session the
// server always had.
class PhoneSessions {
  public:
    struct Listeners {
        // Something the state shows changed.
        std::function<void()> changed;
        // Something the state shows changed, with no message of its own.
        std::function<void()> touched;
    };

    PhoneSessions(boost::asio::any_io_executor executor,
                  std::shared_ptr<device::DeviceLibrary> library, bool reconnect,
                  Listeners listeners, motion::MoverOptions mover_options = {});
    ~PhoneSessions();
    PhoneSessions(const PhoneSessions&) = delete;
    PhoneSessions& operator=(const PhoneSessions&) = delete;

    PhoneSlot& current() { return *current_; }
    const PhoneSlot& current() const { return *current_; }
    // The bridge that follows usbmuxd: its phone list is everyone's.
    const device::Bridge& watcher() const { return slots_.front()->bridge; }
    device::Bridge& watcher() { return slots_.front()->bridge; }

    // The slot an action goes to: the current one without a udid, else the
    // one of that phone while it is in use. Throws a failure for the user
    // when that phone is not connected.
    PhoneSlot& slot_for(const std::optional<std::string>& udid);
    // Steers that phone's Mover; throws as slot_for() does.
    void steer(const Steer& steer);
    // The phones in use, in the order they were connected.
    std::vector<const PhoneSlot*> in_use() const;
    bool any_moving() const;

    // Connects that phone (without one: the current phone's, or the first
    // that has no session yet) and makes it the current one; other phones
    // stay connected. The demo never refuses: a udid it does not offer
    // means the current phone.
    boost::asio::awaitable<device::DeviceInfo> connect(std::optional<std::string> udid);
    // Makes that phone, in use, the current one.
    void select(const std::string& udid);
    // `udid` (the current phone without it) is given the positions of
    // `leader` from now on, a few metres beside them; none: it stops
    // following. A leader more than a short walk away is travelled to at
    // the leader's speed, unless `jump`.
    void follow(const std::optional<std::string>& udid, std::optional<std::string> leader,
                bool jump = false);

    // Stops every Mover and gives every phone in use its real position
    // back, closing its session.
    boost::asio::awaitable<void> disconnect_all();

    // Follows phones being plugged in and pulled out for all slots, until
    // cancelled.
    boost::asio::awaitable<void> follow_devices();

  private:
    PhoneSlot& add_slot();
    // One tick of a Mover: a whole tick's sleep with one phone in use, as
    // always; with several, until the next beat all of them share (at least
    // half a tick away), so that their ticks go out together.
    boost::asio::awaitable<void> next_tick();
    // A slot for another phone: one that is spare, else a new one. Slots are
    // never removed, so that no request or task is left holding one that
    // went.
    PhoneSlot& spare_slot();
    // The slot of that phone while it is in use (or, with `opening`, while
    // a connect to it is under way).
    PhoneSlot* find(const std::string& udid, bool opening = false);
    void moved(PhoneSlot& leader);
    // A follower's own change: the end of its way to the leader.
    void reached(PhoneSlot& follower);
    boost::asio::awaitable<void> echo(PhoneSlot& follower);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<device::DeviceLibrary> library_;
    bool reconnect_;
    Listeners listeners_;
    motion::MoverOptions mover_options_;
    std::chrono::steady_clock::time_point beats_from_ = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<PhoneSlot>> slots_;
    PhoneSlot* current_ = nullptr;
};

}  // namespace wandrel::server
