#include "backend/device/core_device/cryptexd_routine.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "backend/common/log.hpp"
#include "backend/device/core_device/remote_discovery.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/wire/http2_frames.hpp"
#include "backend/device/wire/wire_bytes.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr logging::Logger cryptex_log{"wandrel.device.modern"};
// The phone checks the whole image before it answers an install.
constexpr auto SILENCE_LIMIT = std::chrono::seconds(120);
constexpr const char* HUNG_UP = "The phone's cryptexd ended the connection.";
// Client streams are odd; 1 and 3 carry the messages.
constexpr std::uint32_t FIRST_FILE_STREAM = 5;

std::string data_frame(std::uint32_t stream, std::string payload) {
    return http2::encode({.type = http2::DATA, .stream = stream, .payload = std::move(payload)});
}

std::string headers_frame(std::uint32_t stream) {
    return http2::encode(
        {.type = http2::HEADERS, .flags = http2::FLAG_END_HEADERS, .stream = stream});
}

std::string end_frame(std::uint32_t stream) {
    return http2::encode({.type = http2::DATA, .flags = http2::FLAG_END_STREAM, .stream = stream});
}

std::string pong_frame(std::string payload) {
    return http2::encode(
        {.type = http2::PING, .flags = http2::FLAG_ACK, .payload = std::move(payload)});
}

std::string request_message(xpc::Value request) {
    return xpc::encode({.flags = xpc::FLAG_ALWAYS | xpc::FLAG_DATA | xpc::FLAG_WANTING_REPLY,
                        .id = 1,
                        .body = std::move(request)});
}

// The first message on a file's stream: the transfer's id, no body.
std::string file_opening(std::uint64_t transfer) {
    return xpc::encode(
        {.flags = xpc::FLAG_ALWAYS | xpc::FLAG_FILE_TX_STREAM_REQUEST, .id = transfer});
}

// What the user reads of each file the install pushes, by transfer id (the
// advice table reads "trust" as a pairing problem: no "trust cache" here).
constexpr const char* FILE_NAMES[] = {"the image", "the cache file", "the ticket",
                                      "the cryptex info", "the root hash"};

// Where a transfer stands: the request sent, a file's stream opened, its
// bytes under way, its end sent, or every file sent and the answer awaited.
struct TransferStep {
    enum class Stage { request, opening, data, end, answer } stage = Stage::request;
    std::size_t file = 0;  // 0-based, for the file stages
    std::uint64_t byte = 0;
    std::uint64_t size = 0;
};

std::string describe(const TransferStep& step, std::size_t files) {
    using Stage = TransferStep::Stage;
    const std::string file = step.file < std::size(FILE_NAMES)
                                 ? std::string(FILE_NAMES[step.file]) + " (file " +
                                       std::to_string(step.file + 1) + " of " +
                                       std::to_string(files) + ")"
                                 : "";
    switch (step.stage) {
        case Stage::request:
            return "at the request";
        case Stage::opening:
            return "at the opening of " + file;
        case Stage::data:
            if (step.byte == 0)
                return "at the opening of " + file;
            return "in " + file + " at byte " + std::to_string(step.byte) + " of " +
                   std::to_string(step.size);
        case Stage::end:
            return "at the end of " + file;
        case Stage::answer:
            break;
    }
    return "while we waited for its answer, all files sent";
}

// The error code of a RST_STREAM (at 0) or GOAWAY (at 4) frame.
std::optional<std::uint32_t> error_code(std::string_view payload, std::size_t at) {
    if (payload.size() < at + 4)
        return std::nullopt;
    return wire::get_be<std::uint32_t>(payload, at);
}

std::string code_text(std::optional<std::uint32_t> code) {
    return code ? " (code " + std::to_string(*code) + ")" : "";
}

// One RemoteXPC connection to cryptexd, for one routine: the request on
// stream 1, its files each on a stream of its own, the answer on stream 1
// or 3.
class RoutineConnection {
  public:
    explicit RoutineConnection(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
    ~RoutineConnection() { stream_->close(); }

    awaitable<xpc::Value> call(xpc::Value request, std::vector<std::string> files,
                               UploadProgress progress) {
        progress_ = std::move(progress);
        files_ = files.size();
        const auto settings_by = std::chrono::steady_clock::now() + SETTINGS_WAIT;
        co_await open_remote_xpc(*stream_, frames_, window_, "cryptexd", settings_by);
        // What came with the phone's SETTINGS (a wider window, say) counts now.
        co_await handle_buffered();
        // (g++ 12: no braced lists or temporaries inside co_await.)
        std::string asking = data_frame(http2::ROOT_STREAM, request_message(std::move(request)));
        // Every DATA frame counts against the phone's windows, the opening's too.
        count_sent(http2::client_streams() + asking);
        co_await put(std::move(asking));
        for (const std::string& file : files)
            total_ += file.size();
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Each stream opens with the transfer's id; the bytes follow at
            // once (waiting for the phone's answer makes it reset the stream).
            const auto stream = static_cast<std::uint32_t>(FIRST_FILE_STREAM + 2 * i);
            at_ = {.stage = TransferStep::Stage::opening, .file = i, .size = files[i].size()};
            file_streams_[stream] = at_;
            std::string headers = headers_frame(stream);
            co_await put(std::move(headers));
            const std::string preamble = file_opening(i + 1);
            co_await send(stream, preamble, false);
            at_.stage = TransferStep::Stage::data;
            co_await send(stream, files[i], true);
            at_.stage = TransferStep::Stage::end;
            file_streams_[stream] = at_;
            std::string end = end_frame(stream);
            co_await put(std::move(end));
            finished_.insert(stream);
        }
        if (!files.empty())
            at_ = {.stage = TransferStep::Stage::answer};
        while (!reply_)
            co_await pump();
        co_return std::move(*reply_);
    }

  private:
    // Not a coroutine: g++ 12 mishandles condition variables inside one.
    void count_sent(std::string_view frames) {
        http2::FrameReader sent;
        sent.feed(frames);
        while (const auto frame = sent.next())
            if (frame->type == http2::DATA)
                window_.spend(frame->stream, frame->payload.size());
    }

    // A write; one that fails during the install names the step we were at.
    awaitable<void> put(std::string bytes) {
        std::exception_ptr failure;
        std::string why;
        try {
            co_await stream_->write(std::move(bytes));
        } catch (const DeviceError& e) {
            failure = std::current_exception();
            why = e.what();
        }
        if (!failure)
            co_return;
        if (files_ == 0)
            std::rethrow_exception(failure);
        cut_off(reset_ ? *reset_ : at_, "the connection ended (" + why + ")");
    }

    // Sends `bytes` on `stream` as the peer's windows allow; file bytes count
    // for the progress.
    awaitable<void> send(std::uint32_t stream, const std::string& bytes, bool counted) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::size_t budget = window_.budget(stream);
            if (budget == 0) {
                co_await pump();
                continue;
            }
            const std::size_t n = std::min(budget, bytes.size() - at);
            std::string frame = data_frame(stream, bytes.substr(at, n));
            co_await put(std::move(frame));
            window_.spend(stream, n);
            at += n;
            if (counted) {
                at_.byte = at;
                file_streams_[stream] = at_;
                done_ += n;
                if (progress_)
                    progress_(done_, total_);
            }
        }
    }

    // Without files this is a routine like any other, cut short.
    [[noreturn]] void cut_off(const TransferStep& step, const std::string& how) {
        if (files_ == 0)
            throw DeviceError(HUNG_UP);
        const std::string where = describe(step, files_);
        cryptex_log.warning("cryptexd cut off the install " + where + ": " + how + "; " +
                            std::to_string(done_) + " of " + std::to_string(total_) +
                            " bytes of the files sent");
        throw DeviceError("The phone cut off the install of the developer disk image " + where +
                          ": " + how +
                          ". Unplug the phone, plug it in again and retry; if it happens "
                          "again, send a diagnostic report.");
    }

    // Where the phone was on a stream it reset.
    TransferStep step_of(std::uint32_t stream) const {
        if (const auto file = file_streams_.find(stream); file != file_streams_.end())
            return file->second;
        if (at_.stage == TransferStep::Stage::answer)
            return at_;
        return {.stage = TransferStep::Stage::request};
    }

    // Reads what the phone sent and handles it.
    awaitable<void> pump() {
        const auto deadline = std::chrono::steady_clock::now() + SILENCE_LIMIT;
        std::string bytes = co_await stream_->read_some(deadline);
        if (bytes.empty())
            cut_off(reset_ ? *reset_ : at_, "it closed the connection");
        frames_.feed(bytes);
        co_await handle_buffered();
    }

    awaitable<void> handle_buffered() {
        for (;;) {
            std::optional<http2::Frame> frame;
            try {
                frame = frames_.next();
            } catch (const std::exception& e) {
                throw DeviceError(std::string("The phone's cryptexd sent something unreadable: ") +
                                  e.what());
            }
            if (!frame)
                break;
            co_await handle(*frame);
        }
    }

    awaitable<void> handle(const http2::Frame& frame) {
        if (window_.apply(frame)) {
            if (frame.type == http2::SETTINGS) {
                std::string ack = http2::settings_ack();
                co_await put(std::move(ack));
            }
            co_return;
        }
        if (frame.type == http2::PING && !(frame.flags & http2::FLAG_ACK)) {
            std::string pong = pong_frame(frame.payload);
            co_await put(std::move(pong));
            co_return;
        }
        if (frame.type == http2::GOAWAY) {
            // Its last stream: the highest the phone had taken up.
            const auto last = error_code(frame.payload, 0);
            cut_off(reset_ ? *reset_ : at_,
                    "it sent GOAWAY" + code_text(error_code(frame.payload, 4)) +
                        (last ? " after stream " + std::to_string(*last & 0x7FFFFFFF) : ""));
        }
        if (frame.type == http2::RST_STREAM) {
            const auto code = error_code(frame.payload, 0);
            if (!finished_.contains(frame.stream))
                cut_off(step_of(frame.stream), "it reset the stream" + code_text(code));
            // The phone resets a file's stream once it has the file; with an
            // error code it gave up on the file, which names the step when no
            // answer follows.
            if (code.value_or(0) != 0 && !reset_) {
                reset_ = step_of(frame.stream);
                cryptex_log.warning("cryptexd reset the stream of a file it had whole, " +
                                    describe(*reset_, files_) + code_text(code));
            }
            co_return;
        }
        if (frame.type != http2::DATA || reply_ ||
            (frame.stream != http2::ROOT_STREAM && frame.stream != http2::REPLY_STREAM))
            co_return;
        std::string& buffer = incoming_[frame.stream];
        buffer += frame.payload;
        try {
            for (;;) {
                const std::optional<std::size_t> size = xpc::framed_size(buffer);
                if (!size || buffer.size() < *size)
                    break;
                xpc::Message message = xpc::decode(std::string_view(buffer).substr(0, *size));
                buffer.erase(0, *size);
                // Bodiless wrappers and empty dictionaries keep the line up.
                const auto* dict =
                    message.body ? std::get_if<xpc::Dict>(&message.body->v) : nullptr;
                if (dict && !dict->empty()) {
                    reply_ = std::move(*message.body);
                    break;
                }
            }
        } catch (const std::runtime_error& e) {
            throw DeviceError(std::string("The phone's cryptexd sent something unreadable: ") +
                              e.what());
        }
    }

    std::shared_ptr<ByteStream> stream_;
    http2::FrameReader frames_;
    http2::SendWindow window_;
    std::map<std::uint32_t, std::string> incoming_;
    std::set<std::uint32_t> finished_;
    std::optional<xpc::Value> reply_;
    UploadProgress progress_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::size_t files_ = 0;
    // Where we are, where each file's stream got to, and a reset with an
    // error code of a stream already ended.
    TransferStep at_;
    std::map<std::uint32_t, TransferStep> file_streams_;
    std::optional<TransferStep> reset_;
};

}  // namespace

awaitable<xpc::Value> call_routine(std::shared_ptr<ByteStream> stream, xpc::Value request,
                                   std::vector<std::string> files, UploadProgress progress) {
    RoutineConnection connection(std::move(stream));
    co_return co_await connection.call(std::move(request), std::move(files), std::move(progress));
}

}  // namespace wandrel::device
