#include "diagnostics.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <regex>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "backend/common/log.hpp"
#include "backend/device/bridge.hpp"
#include "backend/device/connection_log.hpp"
#include "backend/device/demo_library.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/setup_check.hpp"
#include "backend/platform/calendar_time.hpp"

namespace wandrel::device {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t HASH_DIGITS = 12;

// Replaces every match of `pattern` for which `wanted` holds by `label`
// and the match's hash.
std::string replace_matches(const std::string& text, const std::regex& pattern,
                            std::string_view label,
                            const std::function<bool(const std::string&)>& wanted = {}) {
    std::string out;
    auto from = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        const std::string found = it->str();
        if (wanted && !wanted(found))
            continue;
        out.append(from, (*it)[0].first);
        out += "[" + std::string(label) + " " + secret_hash(found) + "]";
        from = (*it)[0].second;
    }
    out.append(from, text.cend());
    return out;
}

// Letters of both cases and a digit, and either base64's own marks or a long
// stretch without a slash: a file's path has short pieces between slashes.
bool looks_like_base64(const std::string& run) {
    auto has = [&](int (*kind)(int)) {
        return std::any_of(run.begin(), run.end(), [&](unsigned char c) { return kind(c) != 0; });
    };
    if (!has(std::isdigit) || !has(std::isupper) || !has(std::islower))
        return false;
    if (run.find_first_of("+=") != std::string::npos)
        return true;
    std::size_t longest = 0, piece = 0;
    for (char c : run) {
        piece = c == '/' ? 0 : piece + 1;
        longest = std::max(longest, piece);
    }
    return longest >= 20;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm utc = platform::utc_time(now);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// To the millisecond: a phone that drops a tunnel does so seconds after it opened.
std::string utc_text(double unix_seconds) {
    const auto whole = static_cast<std::time_t>(unix_seconds);
    const int millis = static_cast<int>((unix_seconds - static_cast<double>(whole)) * 1000);
    const std::tm utc = platform::utc_time(whole);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", std::clamp(millis, 0, 999));
    return text;
}

// Lockdown gives the chip and board as numbers; people quote them in hex.
std::string as_hex(const std::string& decimal) {
    if (decimal.empty() || !std::all_of(decimal.begin(), decimal.end(),
                                        [](unsigned char c) { return std::isdigit(c); }))
        return decimal;
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", std::stoull(decimal));
    return text;
}

}  // namespace

std::string secret_hash(std::string_view secret) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(secret.data(), secret.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out = "sha256:";
    for (std::size_t i = 0; i < HASH_DIGITS / 2; ++i) {
        out += DIGITS[digest[i] >> 4];
        out += DIGITS[digest[i] & 0xF];
    }
    return out;
}

std::string scrub(std::string_view input, const std::vector<std::string>& known) {
    std::string text(input);
    for (const std::string& value : known) {
        if (value.empty())
            continue;
        const std::string mark = "[udid " + secret_hash(value) + "]";
        std::vector<std::string> forms{value};
        // A long serial is written in either case; a short one (a test's
        // name for its phone) only as it stands, or words would go with it.
        if (value.size() >= 20) {
            forms.push_back(lowered(value));
            std::string upper(value);
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            forms.push_back(upper);
        }
        for (const std::string& form : forms)
            for (std::size_t at = text.find(form); at != std::string::npos;
                 at = text.find(form, at + mark.size()))
                text.replace(at, form.size(), mark);
    }
    static const std::regex pem(R"(-----BEGIN ([A-Z0-9 ]+)-----[\s\S]*?(-----END \1-----|$))");
    static const std::regex uuid(
        R"(\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b)");
    static const std::regex udid(R"(\b(?:[0-9A-Fa-f]{8}-[0-9A-Fa-f]{16}|[0-9A-Fa-f]{40})\b)");
    static const std::regex hex(
        R"(\b(?:0x)?[0-9A-Fa-f]{16,}\b|\b(?:[0-9A-Fa-f]{2}[ :]){7,}[0-9A-Fa-f]{2}\b)");
    static const std::regex base64(R"([A-Za-z0-9+/]{24,}={0,2})");
    text = replace_matches(text, pem, "pem");
    text = replace_matches(text, uuid, "id");
    text = replace_matches(text, udid, "udid");
    text = replace_matches(text, hex, "hex");
    return replace_matches(text, base64, "base64", looks_like_base64);
}

namespace {

// Built outside the coroutine: g++ 12 destroys temporaries of braced lists
// twice in one.
ordered_json report_json(const SetupReport& setup, const std::string& chip,
                         const std::string& board, const Bridge& bridge,
                         const std::string& version) {
    std::vector<std::string> known;
    if (const auto session = bridge.session())
        known.push_back(session->udid);
    if (setup.phone)
        known.push_back(setup.phone->udid);
    if (const auto& phones = bridge.phones())
        for (const auto& p : *phones)
            known.push_back(p.udid);
    auto clean = [&](const std::string& text) { return scrub(text, known); };
    auto clean_or_null = [&](const std::optional<std::string>& text) {
        return text ? ordered_json(clean(*text)) : ordered_json(nullptr);
    };

    ordered_json phone = nullptr;
    if (setup.phone) {
        const DeviceInfo& p = *setup.phone;
        phone = {{"udid", secret_hash(p.udid)},
                 {"model", p.model},
                 {"ios", p.ios},
                 {"chip_id", clean(as_hex(chip))},
                 {"board_id", clean(as_hex(board))},
                 {"connection", p.connection}};
    }
    ordered_json steps = ordered_json::array();
    for (const SetupStep& step : setup.steps)
        steps.push_back({{"id", step.id},
                         {"title", step.title},
                         {"state", state_text(step.state)},
                         {"detail", clean(step.detail)},
                         {"fix", clean_or_null(step.fix)}});
    ordered_json connections = ordered_json::array();
    for (const ConnectionLog::Entry& e : connection_log().entries())
        connections.push_back(
            {{"what", e.what},
             {"udid", secret_hash(e.udid)},
             {"opened", utc_text(e.opened_at)},
             {"closed", e.closed_at ? ordered_json(utc_text(*e.closed_at)) : ordered_json(nullptr)},
             {"closed_by", e.by ? ordered_json(closed_by_text(*e.by)) : ordered_json(nullptr)},
             {"why", e.why.empty() ? ordered_json(nullptr) : ordered_json(clean(e.why))},
             {"count", e.count}});
    const logging::Captured log = logging::captured();
    ordered_json lines = ordered_json::array();
    for (const std::string& line : log.lines)
        lines.push_back(clean(line));

    return {
        {"report", "Wandrel diagnostic report"},
        {"version", version},
        {"created", utc_now()},
        {"secrets",
         "UDIDs, keys, certificates, tickets and nonces appear only as the first "
         "12 hex digits of their SHA-256"},
        {"phone", phone},
        {"setup", {{"ready", setup.ready}, {"steps", steps}}},
        {"connection",
         {{"status", bridge.status_text()},
          {"error", clean_or_null(bridge.error())},
          {"notice", clean_or_null(bridge.notice())}}},
        {"connect_log", {{"lines", lines}, {"dropped", log.dropped}}},
        {"connections", {{"entries", connections}, {"dropped", connection_log().dropped()}}},
    };
}

}  // namespace

awaitable<ordered_json> diagnostic_report(DeviceLibrary& library, const Bridge& bridge,
                                          std::string version) {
    if (library.imaginary())
        throw bridge_failure(DEMO_NOTHING_TO_REPORT);
    // A named local: g++ 12 destroys a temporary made by ?: in a co_await twice.
    std::optional<std::string> udid;
    if (const auto session = bridge.session())
        udid = session->udid;
    const SetupReport setup = co_await check_setup(library, udid);
    std::string chip, board;
    // Only a phone that trusts this computer answers.
    if (setup.phone && setup.phone->ios != "?" && !setup.phone->ios.empty()) {
        std::shared_ptr<Lockdown> client;
        try {
            client = co_await library.open_lockdown(setup.phone->udid, setup.phone->connection);
            chip = co_await client->value("ChipID", "");
            board = co_await client->value("BoardId", "");
        } catch (const std::exception& e) {
            chip = board = std::string("not read: ") + e.what();
        }
        if (client) {
            try {
                co_await client->close();
            } catch (const std::exception&) {
            }
        }
    }
    co_return report_json(setup, chip, board, bridge, version);
}

}  // namespace wandrel::device
