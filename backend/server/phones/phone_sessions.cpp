#include "backend/server/phones/phone_sessions.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/log.hpp"
#include "backend/device/demo_library.hpp"
#include "backend/motion/geodesy.hpp"
#include "backend/server/shared/failures.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr logging::Logger sessions_log{"wandrel"};

constexpr const char* FOLLOWS_ITSELF = "A phone can't follow itself.";
constexpr const char* FOLLOWING_A_FOLLOWER =
    "That phone follows another one: follow the one it follows instead.";
constexpr const char* FOLLOWED_FOLLOWING =
    "Other phones follow this one: it can't follow another itself.";

// A follower stands this far from its leader's place, farther than the
// largest jitter, so that no fix sent puts it on top of the leader.
constexpr double OFFSET_MIN_M = motion::MAX_REALISM + 1.0;
constexpr double OFFSET_SPREAD_M = 4.0;
// Farther than this, a follower that has not joined its leader travels there.
constexpr double SHORT_WALK_M = 300.0;
// Where a follower's travel counts as arrived: its route ends on the spot.
constexpr double ARRIVED_M = 1.0;

// The follower's place beside its leader's: a bearing and a distance of its
// own, the same on every run (the same udid, the same offset).
motion::Coord beside(motion::Coord leader, const std::string& follower) {
    std::uint64_t h = 1469598103934665603ULL;
    for (const unsigned char c : follower)
        h = (h ^ c) * 1099511628211ULL;
    const double bearing = static_cast<double>(h % 360);
    const double share = static_cast<double>((h >> 16) % 1000) / 1000.0;
    return motion::destination(leader, bearing, OFFSET_MIN_M + OFFSET_SPREAD_M * share);
}

}  // namespace

PhoneSlot::PhoneSlot(asio::any_io_executor executor, std::shared_ptr<device::DeviceLibrary> library,
                     motion::MoverOptions mover_options)
    : bridge(executor, std::move(library)),
      mover(
          executor, std::bind_front(&device::Bridge::set_location, &bridge),
          [this](const motion::Mover&) {
              if (on_moved)
                  on_moved();
          },
          mover_options) {}

bool PhoneSlot::in_use() const {
    return bridge.session() != nullptr || bridge.reconnecting();
}

bool PhoneSlot::opening() const {
    const auto status = bridge.status();
    return status != device::Bridge::Status::idle && status != device::Bridge::Status::error &&
           status != device::Bridge::Status::connected;
}

bool PhoneSlot::spare() const {
    return !in_use() && !opening() && mover.mode() == motion::Mover::Mode::idle && !echoing &&
           !travelling;
}

PhoneSessions::PhoneSessions(asio::any_io_executor executor,
                             std::shared_ptr<device::DeviceLibrary> library, bool reconnect,
                             Listeners listeners, motion::MoverOptions mover_options)
    : executor_(std::move(executor)),
      library_(std::move(library)),
      reconnect_(reconnect),
      listeners_(std::move(listeners)),
      mover_options_(mover_options) {
    current_ = &add_slot();
    // The phones that come and go reach every other slot through the first.
    watcher().on_phone_event(
        [this](const device::DeviceEvent& event, const device::DeviceInfo* described) {
            for (std::size_t i = 1; i < slots_.size(); ++i) {
                if (described)
                    slots_[i]->bridge.phone_attached(*described);
                else
                    slots_[i]->bridge.phone_detached(event.serial);
            }
        });
}

PhoneSessions::~PhoneSessions() = default;

PhoneSlot& PhoneSessions::add_slot() {
    motion::MoverOptions options = mover_options_;
    options.tick_wait = [this] { return next_tick(); };
    auto slot = std::make_unique<PhoneSlot>(executor_, library_, options);
    PhoneSlot& added = *slot;
    added.bridge.set_reconnect(reconnect_);
    added.bridge.on_change([this] { listeners_.changed(); });
    // Told through the Mover's constructor would need the slot first.
    added.mover.on_quiet_change([this] { listeners_.touched(); });
    added.on_moved = [this, &added] {
        listeners_.changed();
        reached(added);
        moved(added);
    };
    slots_.push_back(std::move(slot));
    return added;
}

awaitable<void> PhoneSessions::next_tick() {
    const auto period = mover_options_.tick_sleep;
    auto wait = period;
    if (in_use().size() > 1) {
        const auto into = (std::chrono::steady_clock::now() - beats_from_) % period;
        wait = period - into;
        if (wait < period / 2)
            wait += period;
    }
    asio::steady_timer timer(executor_, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

PhoneSlot& PhoneSessions::spare_slot() {
    for (const auto& slot : slots_)
        if (slot.get() != current_ && slot->spare()) {
            slot->following.reset();
            return *slot;
        }
    return add_slot();
}

PhoneSlot* PhoneSessions::find(const std::string& udid, bool opening) {
    for (const auto& slot : slots_)
        if (slot->udid == udid && (slot->in_use() || (opening && slot->opening())))
            return slot.get();
    return nullptr;
}

PhoneSlot& PhoneSessions::slot_for(const std::optional<std::string>& udid) {
    if (!udid)
        return *current_;
    if (PhoneSlot* slot = find(*udid))
        return *slot;
    throw PhoneNotInUse();
}

void PhoneSessions::steer(const Steer& steer) {
    slot_for(steer.udid).mover.steer(steer.heading, steer.active, steer.speed);
}

std::vector<const PhoneSlot*> PhoneSessions::in_use() const {
    std::vector<const PhoneSlot*> found;
    for (const auto& slot : slots_)
        if (slot->in_use())
            found.push_back(slot.get());
    return found;
}

bool PhoneSessions::any_moving() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const auto& slot) {
        const auto mode = slot->mover.mode();
        return mode == motion::Mover::Mode::route || mode == motion::Mover::Mode::joystick;
    });
}

awaitable<device::DeviceInfo> PhoneSessions::connect(std::optional<std::string> wanted) {
    std::optional<std::string> udid = std::move(wanted);
    // The demo always answers with one of its phones: a udid it does not
    // offer means the current one, or its own when that one went.
    if (udid && library_->imaginary()) {
        const auto offered = co_await library_->list_devices();
        if (std::none_of(offered.begin(), offered.end(),
                         [&](const device::UsbmuxEntry& e) { return e.serial == *udid; }))
            udid = current_->in_use() ? current_->udid : std::string(device::DEMO_OWN_UDID);
    }
    PhoneSlot* slot = nullptr;
    if (udid) {
        slot = find(*udid, true);
    } else if (current_->in_use()) {
        slot = current_;
    } else if (!in_use().empty()) {
        // Another phone has a session: the first that has none is meant.
        for (const auto& phone : co_await current_->bridge.list_devices())
            if (!find(phone.udid)) {
                udid = phone.udid;
                break;
            }
    }
    // The current slot serves the new phone unless it is busy with its own;
    // each phone then has its own order of connects and disconnects.
    if (!slot)
        slot = current_->in_use() || current_->opening() ? &spare_slot() : current_;
    current_ = slot;
    if (udid)
        slot->udid = udid;
    const device::DeviceInfo info = co_await slot->bridge.connect(udid);
    slot->udid = info.udid;
    slot->name = info.name;
    co_return info;
}

void PhoneSessions::select(const std::string& udid) {
    current_ = &slot_for(udid);
    listeners_.changed();
}

void PhoneSessions::follow(const std::optional<std::string>& udid,
                           std::optional<std::string> leader, bool jump) {
    PhoneSlot& follower = slot_for(udid);
    if (leader) {
        const PhoneSlot& led = slot_for(leader);
        if (&led == &follower)
            throw FollowRefused(FOLLOWS_ITSELF);
        // One level only: a chain could send positions round in a circle.
        if (led.following)
            throw FollowRefused(FOLLOWING_A_FOLLOWER);
        for (const auto& slot : slots_)
            if (slot->in_use() && slot->following == follower.udid)
                throw FollowRefused(FOLLOWED_FOLLOWING);
    }
    // A way to the leader it no longer follows ends where it is.
    if (follower.travelling && follower.following != leader) {
        follower.travelling = false;
        asio::co_spawn(executor_, follower.mover.stop(), asio::detached);
    }
    if (follower.following != leader)
        follower.joined = jump;
    follower.following = std::move(leader);
    listeners_.changed();
    if (follower.following)
        moved(slot_for(follower.following));
}

// Every change of a Mover; a leader's new position goes on to its followers.
void PhoneSessions::moved(PhoneSlot& leader) {
    const auto& position = leader.mover.position();
    if (!position || !leader.udid)
        return;
    for (const auto& slot : slots_) {
        if (slot->following != leader.udid || !slot->in_use() || !slot->udid)
            continue;
        slot->echo_due = beside(*position, *slot->udid);
        // A follower on its way takes the newest place once it got there.
        if (!slot->echoing && !slot->travelling) {
            slot->echoing = true;
            asio::co_spawn(executor_, echo(*slot), asio::detached);
        }
    }
}

void PhoneSessions::reached(PhoneSlot& follower) {
    if (!follower.travelling || follower.mover.mode() == motion::Mover::Mode::route)
        return;
    follower.travelling = false;
    const auto& here = follower.mover.position();
    const auto& route = follower.mover.route();
    if (here && !route.empty() && motion::haversine(*here, route.back()) > ARRIVED_M) {
        // Stopped on its way: the phone stays there and follows no longer.
        follower.following.reset();
        follower.echo_due.reset();
        listeners_.changed();
        return;
    }
    follower.joined = true;
    if (follower.echo_due && !follower.echoing) {
        follower.echoing = true;
        asio::co_spawn(executor_, echo(follower), asio::detached);
    }
}

awaitable<void> PhoneSessions::echo(PhoneSlot& follower) {
    while (follower.echo_due) {
        const motion::Coord to = *follower.echo_due;
        follower.echo_due.reset();
        try {
            const auto here = follower.mover.position();
            if (!follower.joined && here && motion::haversine(*here, to) > SHORT_WALK_M) {
                const PhoneSlot* leader = follower.following ? find(*follower.following) : nullptr;
                const double speed = leader ? leader->mover.speed() : motion::SPEED_PRESETS[0].mps;
                // The way there is the follower's own route; the leader's
                // newer places wait for its end.
                std::vector<motion::Coord> way;
                way.push_back(*here);
                way.push_back(to);
                const auto led = follower.following;
                co_await follower.mover.start_route(std::move(way), speed);
                // Let go while the way was being set out: it is not taken.
                if (follower.following != led) {
                    co_await follower.mover.stop();
                    continue;
                }
                follower.travelling = true;
                break;
            }
            follower.joined = true;
            co_await follower.mover.follow_to(to.lat, to.lon);
        } catch (const std::exception& e) {
            // The follower's own state tells (a lost phone); the leader goes on.
            sessions_log.warning(std::string("a follower was not moved: ") + e.what());
        }
    }
    follower.echoing = false;
}

awaitable<void> PhoneSessions::disconnect_all() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        co_await slots_[i]->mover.stop();
        co_await slots_[i]->bridge.disconnect();
    }
}

awaitable<void> PhoneSessions::follow_devices() {
    co_await watcher().follow_devices();
}

}  // namespace wandrel::server
