#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace wandrel::server {

// The per-user data folder, "Wandrel" inside the platform's base folder,
// created with its parents when missing.
std::filesystem::path data_folder();

// A change the store could not write: nothing of it was kept. The text is
// for the user (no paths, no library words).
class StoreWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A delete whose entry is not the one the caller saw there (another window
// changed the list meanwhile): nothing was deleted.
class StoreConflict : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Favourites, saved routes, the history and the interface's settings: one
// JSON document kept in memory and written whole to store.json on every
// change. Favourites and saved routes work alike: a new entry replaces those
// with the same key (label, name) and goes first; an entry is deleted by its
// position. Each change answers the list it changed, and is kept only when
// it was written: a failed write leaves the document as it was.
class Store {
  public:
    explicit Store(std::filesystem::path file);

    static nlohmann::ordered_json defaults();

    // Reads the file as it is; the defaults when it is missing. A file that
    // can't be read as a store (not JSON, nested too deep, members of the
    // wrong kind, a folder, unreadable) is set aside under a new name at once,
    // or before the first save if it can't be moved now. A temporary file left
    // by an interrupted save is removed.
    void load_store();
    // Replaces the file in one step with the document in its file form.
    void save_store();

    const nlohmann::ordered_json& document() const { return store; }

    // `favourite` and `route` are validated records ({lat, lon, label} and
    // {name, points}).
    // A delete may name the label (name) it expects at `index`: another one
    // there throws StoreConflict.
    const nlohmann::ordered_json& add_favourite(nlohmann::ordered_json favourite);
    const nlohmann::ordered_json& delete_favourite(long long index,
                                                   const std::optional<std::string>& expected);
    const nlohmann::ordered_json& save_route(nlohmann::ordered_json route);
    const nlohmann::ordered_json& delete_route(long long index,
                                               const std::optional<std::string>& expected);
    // Puts a place at the front of the history (at most 50 kept) and saves.
    void push_history(double lat, double lon, const std::optional<std::string>& label);
    void clear_history();
    void set_realism(double realism);

    const std::filesystem::path& file() const { return file_; }
    // Why the last write failed, until one succeeds.
    const std::optional<std::string>& write_error() const { return write_error_; }
    // The name a damaged file was set aside under, in the same folder.
    const std::optional<std::string>& set_aside_as() const { return set_aside_as_; }
    // Called when write_error() or set_aside_as() changed; must return at once.
    void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }

  private:
    const nlohmann::ordered_json& add_first(const char* list, const char* key,
                                            nlohmann::ordered_json entry);
    const nlohmann::ordered_json& delete_at(const char* list, const char* key, long long index,
                                            const std::optional<std::string>& expected);
    // Applies `change` to a copy, writes it and keeps it only when written.
    template <typename Change>
    void commit(Change change);
    void set_aside();

    nlohmann::ordered_json store;
    std::filesystem::path file_;
    bool set_aside_pending_ = false;
    std::optional<std::string> write_error_;
    std::optional<std::string> set_aside_as_;
    std::function<void()> on_change_;
};

inline constexpr std::size_t HISTORY_LIMIT = 50;

}  // namespace wandrel::server
