#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace wandrel::device {
class DeviceLibrary;
}

namespace wandrel::server {

inline constexpr const char* DEFAULT_NOMINATIM_URL = "https://nominatim.openstreetmap.org";
inline constexpr const char* DEFAULT_OSRM_URL = "https://router.project-osrm.org";

// Everything the server is built from. Programs fill it once from their
// command line and environment (options_from_environment); tests fill it
// themselves.
struct AppOptions {
    bool demo = false;
    std::size_t demo_phones = 1;     // the imaginary phones the demo offers
    std::filesystem::path root;      // holds frontend/
    std::filesystem::path data_dir;  // holds store.json, the disk images and host-id
    // The phone's protocols; none: libimobiledevice, with the disk images and
    // the host's identity kept in `data_dir`.
    std::shared_ptr<device::DeviceLibrary> device_library;
    std::string nominatim_url = DEFAULT_NOMINATIM_URL;
    std::string osrm_url = DEFAULT_OSRM_URL;
    std::string signing_url;  // empty: Apple's
    std::string ddi_url;      // the disk image mirror; empty: DEFAULT_DDI_URL
    // A phone lost while in use is reconnected when it comes back, and given
    // its last position again.
    bool reconnect = true;
    // Every phone's random draws start from it (see Mover::set_seed); none:
    // they differ on every run.
    std::optional<std::uint64_t> seed;
};

// The options of a started program: `demo` from its command line, the rest
// from the environment (WANDREL_ROOT, XDG_DATA_HOME, WANDREL_NOMINATIM_URL,
// WANDREL_OSRM_URL, WANDREL_SIGNING_URL, WANDREL_DDI_URL, and
// WANDREL_RECONNECT=0 to leave a lost phone alone). Creates the data folder.
AppOptions options_from_environment(bool demo);

// The folder that holds frontend/: WANDREL_ROOT when set, else found from
// the executable's own place (the source tree or an installed share folder).
std::filesystem::path find_root();

// The per-user data folder, "Wandrel" inside the platform's base folder,
// created with its parents when missing.
std::filesystem::path data_folder();

}  // namespace wandrel::server
