#include "store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "backend/common/json_text.hpp"
#include "backend/common/number_text.hpp"

namespace wandrel::server {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* APP_FOLDER = "Wandrel";

fs::path home() {
    const char* h = std::getenv("HOME");
    return h ? fs::path(h) : fs::current_path();
}

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void write_fully(int fd, const std::string& text, const fs::path& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail_errno("Could not write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string stamp_now() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

}  // namespace

fs::path data_folder() {
    fs::path base;
#if defined(_WIN32)
    const char* appdata = std::getenv("APPDATA");
    base = appdata ? fs::path(appdata) : home();
#elif defined(__APPLE__)
    base = home() / "Library" / "Application Support";
#else
    // Set but empty counts as set: the folder then lands in the working folder.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    base = xdg ? fs::path(xdg) : home() / ".local" / "share";
#endif
    const fs::path dir = base / APP_FOLDER;
    fs::create_directories(dir);
    return dir;
}

Store::Store(fs::path file) : store(defaults()), file_(std::move(file)) {}

ordered_json Store::defaults() {
    return {
        {"favourites", ordered_json::array()},
        {"history", ordered_json::array()},
        {"routes", ordered_json::array()},
        {"settings", {{"speed", "walk"}, {"realism", 1.0}}},
    };
}

void Store::load_store() {
    store = defaults();
    std::error_code ec;
    if (!fs::exists(file_, ec))
        return;
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    if (in)
        text << in.rdbuf();
    ordered_json parsed = read_json(text.str());
    if (!in || in.bad() || parsed.is_discarded()) {
        // Keep whatever is there for the user: it is moved aside, not overwritten.
        set_aside_pending_ = true;
        return;
    }
    store = std::move(parsed);
}

void Store::save_store() {
    const std::string text = write_json(store, FILE_STYLE);
    if (set_aside_pending_) {
        std::error_code ec;
        fs::path aside = file_;
        aside += ".unreadable-" + stamp_now();
        fs::rename(file_, aside, ec);
        if (ec && fs::exists(file_))
            throw std::system_error(ec, "Could not set aside the unreadable " + file_.string());
        set_aside_pending_ = false;
    }
    // A new file beside the old one, synced, then renamed over it: a crash
    // leaves either the old document or the new one, never half of one.
    fs::path temp = file_;
    temp += ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail_errno("Could not write " + temp.string());
    try {
        write_fully(fd, text, temp);
        if (::fsync(fd) != 0)
            fail_errno("Could not write " + temp.string());
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), file_.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(),
                                "Could not replace " + file_.string());
    }
    const int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void Store::push_history(double lat, double lon, const std::optional<std::string>& label) {
    ordered_json entry = {
        {"lat", lat},
        {"lon", lon},
        {"label",
         label && !label->empty() ? *label : fixed_text(lat, 5) + ", " + fixed_text(lon, 5)},
        {"ts", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                   .count()},
    };
    ordered_json& history = store.at("history");
    history.insert(history.begin(), std::move(entry));
    if (history.size() > HISTORY_LIMIT)
        history.erase(history.begin() + HISTORY_LIMIT, history.end());
    save_store();
}

namespace {

ordered_json& list_in(ordered_json& document, const char* name) {
    ordered_json& list = document.at(name);
    if (!list.is_array())
        throw std::runtime_error(std::string("the stored ") + name + " are not a list");
    return list;
}

}  // namespace

const ordered_json& Store::add_first(const char* name, const char* key, ordered_json entry) {
    ordered_json& list = list_in(store, name);
    const ordered_json value = entry[key];
    ordered_json kept = ordered_json::array();
    kept.push_back(std::move(entry));
    for (auto& item : list)
        if (!(item.is_object() && item.contains(key) && item[key] == value))
            kept.push_back(std::move(item));
    list = std::move(kept);
    save_store();
    return list;
}

const ordered_json& Store::delete_at(const char* name, long long index) {
    ordered_json& list = list_in(store, name);
    if (index >= 0 && static_cast<unsigned long long>(index) < list.size()) {
        list.erase(static_cast<std::size_t>(index));
        save_store();
    }
    return list;
}

const ordered_json& Store::add_favourite(ordered_json favourite) {
    return add_first("favourites", "label", std::move(favourite));
}

const ordered_json& Store::delete_favourite(long long index) {
    return delete_at("favourites", index);
}

const ordered_json& Store::save_route(ordered_json route) {
    return add_first("routes", "name", std::move(route));
}

const ordered_json& Store::delete_route(long long index) {
    return delete_at("routes", index);
}

void Store::clear_history() {
    store.at("history") = ordered_json::array();
    save_store();
}

void Store::set_realism(double realism) {
    store.at("settings")["realism"] = realism;
    save_store();
}

}  // namespace wandrel::server
