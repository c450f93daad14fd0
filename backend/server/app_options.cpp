#include "backend/server/app_options.hpp"

#include <cstdlib>

#include "backend/platform/data_folder.hpp"
#include "backend/platform/program_path.hpp"

namespace wandrel::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* APP_FOLDER = "Wandrel";

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

fs::path find_root() {
    if (const char* env = std::getenv("WANDREL_ROOT"); env && *env)
        return fs::path(env);
    std::error_code ec;
    const fs::path exe = platform::program_path();
    if (!exe.empty()) {
        for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
             dir = dir.parent_path()) {
            if (fs::exists(dir / "frontend" / "index.html", ec))
                return dir;
            if (fs::exists(dir / "share" / "wandrel" / "frontend", ec))
                return dir / "share" / "wandrel";
        }
    }
    return fs::current_path();
}

fs::path data_folder() {
    const fs::path dir = platform::user_data_base() / APP_FOLDER;
    fs::create_directories(dir);
    return dir;
}

AppOptions options_from_environment(bool demo) {
    AppOptions options;
    options.demo = demo;
    options.root = find_root();
    options.data_dir = data_folder();
    options.nominatim_url = setting("WANDREL_NOMINATIM_URL", DEFAULT_NOMINATIM_URL);
    options.osrm_url = setting("WANDREL_OSRM_URL", DEFAULT_OSRM_URL);
    options.signing_url = setting("WANDREL_SIGNING_URL", "");
    options.ddi_url = setting("WANDREL_DDI_URL", "");
    const std::string reconnect = setting("WANDREL_RECONNECT", "1");
    options.reconnect = !(reconnect == "0" || reconnect == "off" || reconnect == "no");
    return options;
}

}  // namespace wandrel::server
