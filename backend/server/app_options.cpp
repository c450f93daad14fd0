#include "backend/server/app_options.hpp"

#include <cstdlib>

#include "backend/server/app.hpp"
#include "backend/server/store.hpp"

namespace wandrel::server {

namespace {

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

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
