#pragma once

struct ssl_ctx_st;

namespace wandrel::platform {

// Makes a TLS client context trust the system's certificate authorities:
// OpenSSL's default files and folders here; on Windows, where OpenSSL has no
// default, the certificates of the system's ROOT store. False when none
// could be loaded.
bool trust_system_roots(ssl_ctx_st* context);

}  // namespace wandrel::platform
