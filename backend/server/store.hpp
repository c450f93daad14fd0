#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace wandrel::server {

// The per-user data folder, "Wandrel" inside the platform's base folder,
// created with its parents when missing.
std::filesystem::path _data_dir();

// Favourites, saved routes, the history and the interface's settings: one
// JSON document kept in memory and written whole to store.json on every
// change.
class Store {
  public:
    explicit Store(std::filesystem::path file);

    static nlohmann::ordered_json defaults();

    // Reads the file as it is; the defaults when it is missing, unreadable or
    // not JSON (such a file is set aside before the first save replaces it).
    void load_store();
    // Replaces the file in one step with the document in its file form.
    void save_store();
    // Puts a place at the front of the history (at most 50 kept) and saves.
    void _history_push(double lat, double lon, const std::optional<std::string>& label);

    const std::filesystem::path& file() const { return file_; }

    nlohmann::ordered_json store;

  private:
    std::filesystem::path file_;
    bool set_aside_pending_ = false;
};

inline constexpr std::size_t HISTORY_LIMIT = 50;

}  // namespace wandrel::server
