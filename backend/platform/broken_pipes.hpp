#pragma once

namespace wandrel::platform {

// A write to a connection whose peer is gone fails instead of ending the
// program (POSIX sends SIGPIPE for it; Windows only fails the write).
void ignore_broken_pipes();

}  // namespace wandrel::platform
