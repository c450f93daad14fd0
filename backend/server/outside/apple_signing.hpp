#pragma once

#include "backend/device/core_device/signing_post.hpp"
#include "backend/server/outside/http_client.hpp"

namespace wandrel::server {

// The device library's requests to Apple's signing server, sent through the
// program's one HTTP client with the headers Apple's own clients send.
device::SigningPost signing_post(HttpClient& http);

}  // namespace wandrel::server
