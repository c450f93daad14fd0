#pragma once

#include <filesystem>
#include <string>

#include "backend/device/wire/xpc.hpp"

namespace wandrel::device {

// The UUID this computer presents to phones in the RemoteXPC handshake. It
// stays the same across runs: it is kept in `file`, made there on first use.
// When the file can't be written the UUID lives only for this run.
xpc::Uuid host_uuid(const std::filesystem::path& file);

// A fresh random (version 4) UUID.
xpc::Uuid random_uuid();

// "0F1E2D3C-...": upper-case hexadecimal in the usual 8-4-4-4-12 groups.
std::string uuid_text(const xpc::Uuid& uuid);

}  // namespace wandrel::device
