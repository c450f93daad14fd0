/*
 * Makes random UUIDs, turns them into text and keeps one on disk as this computer's lasting
 * identity. The kept text goes through a strict parser; when that yields nothing, a new UUID is
 * made, written and returned. The text written has the layout the parser accepts, so a later run
 * reads the same value back.
 */
#include "backend/device/core_device/host_identity.hpp"

#include <fstream>
#include <optional>
#include <random>
#include <system_error>

#include "backend/common/log.hpp"

namespace wandrel::device {

namespace {

namespace fs = std::filesystem;

constexpr logging::Logger identity_log{"wandrel.device"};

// Takes 32 hexadecimal digits of either case and four dashes, 36 characters in all; where the
// dashes stand is not checked. Empty text, as from an absent file, gives nullopt.
std::optional<xpc::Uuid> parse_uuid(const std::string& text) {
    xpc::Uuid uuid{};
    std::size_t at = 0;
    for (char c : text) {
        if (c == '-')
            continue;
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0 || at >= 32)
            return std::nullopt;
        // An even digit fills the high half of its byte, an odd one the low half: "4F" gives 0x40,
        // then 0x40 | 0x0F = 0x4F.
        uuid[at / 2] = static_cast<std::uint8_t>(uuid[at / 2] | (digit << (at % 2 ? 0 : 4)));
        ++at;
    }
    if (at != 32 || text.size() != 36)
        return std::nullopt;
    return uuid;
}

}  // namespace

xpc::Uuid random_uuid() {
    std::random_device source;
    xpc::Uuid uuid;
    for (auto& byte : uuid)
        byte = static_cast<std::uint8_t>(source());
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string uuid_text(const xpc::Uuid& uuid) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[uuid[i] >> 4];
        text += digits[uuid[i] & 0xF];
    }
    return text;
}

xpc::Uuid host_uuid(const fs::path& file) {
    std::string kept;
    if (std::ifstream in(file); in)
        std::getline(in, kept);
    if (const auto uuid = parse_uuid(kept))
        return *uuid;
    const xpc::Uuid made = random_uuid();
    // Written beside, then moved into place: a reader never sees half a file.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const fs::path part = file.string() + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        out << uuid_text(made) << '\n';
        // Closing flushes the text, so a write error shows in the stream's state before the
        // rename.
        out.close();
        if (!out)
            ec = std::make_error_code(std::errc::io_error);
    }
    if (!ec)
        fs::rename(part, file, ec);
    // A failure here costs only the keeping: the new UUID is still returned.
    if (ec) {
        fs::remove(part, ec);
        identity_log.debug("could not keep the host UUID in " + file.string());
    }
    return made;
}

}  // namespace wandrel::device
