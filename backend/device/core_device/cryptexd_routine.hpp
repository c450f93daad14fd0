#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/device/library.hpp"
#include "backend/device/wire/byte_stream.hpp"
#include "backend/device/wire/xpc.hpp"

namespace wandrel::device {

// Calls one cryptexd routine on `stream`, a RemoteXPC connection of its own
// (closed once the call ends): the request on stream 1, each of `files` on a
// stream of its own, the reply on stream 1 or 3. `progress` hears of the
// files' bytes as they go. A phone that cuts the call off fails it with a
// DeviceError naming the step it was at.
boost::asio::awaitable<xpc::Value> call_routine(std::shared_ptr<ByteStream> stream,
                                                xpc::Value request, std::vector<std::string> files,
                                                UploadProgress progress);

}  // namespace wandrel::device
