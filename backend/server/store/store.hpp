#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/async_lock.hpp"
#include "backend/motion/geodesy.hpp"
#include "backend/server/shared/failures.hpp"

namespace wandrel::server {

// Favourites, saved routes, the history and the interface's settings: one
// JSON document kept in memory and written whole to store.json on every
// change. Favourites and saved routes work alike: a new entry replaces those
// with the same key (label, name) and goes first; an entry is deleted by its
// position. Changes take turns in the order they came; each is written on a
// thread of its own, so the event loop never waits for the disk, and is kept
// only when it was written: a failed write leaves the document as it was.
class Store {
  public:
    // `loop` is the executor of the event loop that makes every change.
    Store(std::filesystem::path file, boost::asio::any_io_executor loop);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    static nlohmann::ordered_json defaults();

    // Reads the file as it is; the defaults when it is missing. A file that
    // can't be read as a store (not JSON, nested too deep, no object with
    // any of the store's members, not a regular file, too big, unreadable)
    // is set aside under a new name at once, or before the first save if it
    // can't be moved now (write_error() says so meanwhile). Of one that can,
    // only what the API would refuse is set aside: a member of the wrong kind
    // takes its default, an entry that does not fit its list or lies beyond
    // the list's limit is left out, a setting that does not fit takes its
    // default, and bytes that are no UTF-8 become U+FFFD; each is named in
    // set_aside_parts() and the whole file is copied aside. A temporary file
    // left by an interrupted save is removed. Runs before the loop does.
    void load_store();

    const nlohmann::ordered_json& document() const { return store; }

    // `favourite` and `route` are validated records ({lat, lon, label} and
    // {name, points}); a list at `limit` entries takes only one that
    // replaces an entry (ValidationError otherwise). A delete may name the
    // label (name) it expects at `index`: another one there throws
    // StoreConflict. Every change throws StoreWriteError when it could not be
    // written, and resumes after the write: document() then holds it.
    boost::asio::awaitable<void> add_favourite(nlohmann::ordered_json favourite, std::size_t limit);
    boost::asio::awaitable<void> delete_favourite(long long index,
                                                  std::optional<std::string> expected);
    boost::asio::awaitable<void> save_route(nlohmann::ordered_json route, std::size_t limit);
    boost::asio::awaitable<void> delete_route(long long index, std::optional<std::string> expected);
    // An entry deleted a moment ago goes back where it was (at `index`, or
    // last when the list is shorter now), replacing one with its key.
    boost::asio::awaitable<void> put_back_favourite(long long index,
                                                    nlohmann::ordered_json favourite,
                                                    std::size_t limit);
    boost::asio::awaitable<void> put_back_route(long long index, nlohmann::ordered_json route,
                                                std::size_t limit);
    // The route at `index`, if it is still named `expected`, gets the name
    // `name`; one already used by another route is refused (RouteNameTaken).
    boost::asio::awaitable<void> rename_route(long long index, std::string expected,
                                              std::string name);
    // Puts a place at the front of the history (at most 50 kept).
    boost::asio::awaitable<void> push_history(double lat, double lon,
                                              std::optional<std::string> label);
    // The same for a move that happened: it stays done when its history
    // can't be written, and write_error() tells that it was not saved.
    boost::asio::awaitable<void> push_history_of_move(double lat, double lon,
                                                      std::optional<std::string> label);
    boost::asio::awaitable<void> clear_history();
    // Entries of a cleared history come back after those added since (at
    // most HISTORY_LIMIT kept); `entries` are validated history entries.
    boost::asio::awaitable<void> put_back_history(nlohmann::ordered_json entries);
    // The last jump of a phone (`udid`, "" for the only one) from where it
    // was to where, and when; kept under "jumps", which appears with the
    // first one. The same jump told again a moment later (by a script that
    // tells the jumps it made) changes nothing.
    boost::asio::awaitable<void> record_jump(std::string udid, std::pair<double, double> from,
                                             double lat, double lon);
    // A move that happened, from where the phone stood (none: it had no
    // place) to `to`: kept as its jump unless it went less than a metre, and
    // it stays done when it can't be written.
    boost::asio::awaitable<void> record_jump_of_move(std::string udid,
                                                     std::optional<motion::Coord> from,
                                                     motion::Coord to);
    boost::asio::awaitable<void> set_realism(double realism);

    // Waits for the changes already asked for, then takes no more: what was
    // acknowledged is on disk when the program ends.
    boost::asio::awaitable<void> close();
    // Ends the writing thread; for the owner's destructor, before its loop
    // goes.
    void join_writer();

    const std::filesystem::path& file() const { return file_; }
    // Why changes are not kept (the last write failed, or an unreadable file
    // could not be set aside), until a write succeeds.
    const std::optional<std::string>& write_error() const { return write_error_; }
    // The name a damaged file was set aside under, in the same folder.
    const std::optional<std::string>& set_aside_as() const { return set_aside_as_; }
    // What of the file was left out, reset or mended ("favourites[3]",
    // "settings.realism"); empty when all of it loaded or none of it did.
    const std::vector<std::string>& set_aside_parts() const { return set_aside_parts_; }
    // Called when write_error() or set_aside_as() changed; must return at once.
    void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }
    // Called with the member's name after each change that was kept; must
    // return at once.
    void on_saved(std::function<void(const std::string&)> listener) {
        on_saved_ = std::move(listener);
    }

  private:
    // Changes a copy of one member; false when there is nothing to write.
    using Change = std::function<bool(nlohmann::ordered_json&)>;
    struct Writer;

    // Applies `change` to `member` in turn, writes the document with it and
    // keeps it when written.
    boost::asio::awaitable<void> commit(std::string member, Change change);
    void read_document();
    // Moves the file aside, or copies it when only some entries were left out.
    void set_aside(bool copy);

    nlohmann::ordered_json store;
    // Each member of `store` as it was last written.
    std::map<std::string, std::shared_ptr<const std::string>> texts_;
    std::filesystem::path file_;
    AsyncLock turn_;
    std::unique_ptr<Writer> writer_;
    bool closed_ = false;
    bool set_aside_pending_ = false;
    bool set_aside_copy_ = false;
    std::optional<std::string> write_error_;
    std::optional<std::string> set_aside_as_;
    std::vector<std::string> set_aside_parts_;
    std::function<void()> on_change_;
    std::function<void(const std::string&)> on_saved_;
};

inline constexpr std::size_t HISTORY_LIMIT = 50;

}  // namespace wandrel::server
