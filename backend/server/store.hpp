#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace wandrel::server {

// The per-user data folder, "Wandrel" inside the platform's base folder,
// created with its parents when missing.
std::filesystem::path data_folder();

// Favourites, saved routes, the history and the interface's settings: one
// JSON document kept in memory and written whole to store.json on every
// change. Favourites and saved routes work alike: a new entry replaces those
// with the same key (label, name) and goes first; an entry is deleted by its
// position. Each change answers the list it changed.
class Store {
  public:
    explicit Store(std::filesystem::path file);

    static nlohmann::ordered_json defaults();

    // Reads the file as it is; the defaults when it is missing, unreadable or
    // not JSON (such a file is set aside before the first save replaces it).
    void load_store();
    // Replaces the file in one step with the document in its file form.
    void save_store();

    const nlohmann::ordered_json& document() const { return store; }

    // `favourite` and `route` are validated records ({lat, lon, label} and
    // {name, points}).
    const nlohmann::ordered_json& add_favourite(nlohmann::ordered_json favourite);
    const nlohmann::ordered_json& delete_favourite(long long index);
    const nlohmann::ordered_json& save_route(nlohmann::ordered_json route);
    const nlohmann::ordered_json& delete_route(long long index);
    // Puts a place at the front of the history (at most 50 kept) and saves.
    void push_history(double lat, double lon, const std::optional<std::string>& label);
    void clear_history();
    void set_realism(double realism);

    const std::filesystem::path& file() const { return file_; }

  private:
    const nlohmann::ordered_json& add_first(const char* list, const char* key,
                                            nlohmann::ordered_json entry);
    const nlohmann::ordered_json& delete_at(const char* list, long long index);

    nlohmann::ordered_json store;
    std::filesystem::path file_;
    bool set_aside_pending_ = false;
};

inline constexpr std::size_t HISTORY_LIMIT = 50;

}  // namespace wandrel::server
