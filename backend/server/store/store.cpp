#include "store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/char_codes.hpp"
#include "backend/common/clock.hpp"
#include "backend/common/json_text.hpp"
#include "backend/common/log.hpp"
#include "backend/common/number_text.hpp"
#include "backend/motion/mover.hpp"
#include "backend/platform/calendar_time.hpp"
#include "backend/platform/file_io.hpp"
#include "backend/platform/file_replace.hpp"
#include "backend/server/shared/records.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr logging::Logger store_log{"wandrel.store"};
constexpr const char* WRITE_FAILED =
    "Wandrel's data folder could not be written (is the disk full?): the change was not kept.";
constexpr const char* CLOSING = "Wandrel is closing: the change was not kept.";
constexpr const char* UNREADABLE =
    "Wandrel's data file could not be read, nor moved aside: changes are not kept until it can "
    "be.";
// A jump told again within this many seconds is the same one.
constexpr double SAME_JUMP_S = 5.0;
// A move shorter than this is no jump.
constexpr double LEAST_JUMP_M = 1.0;
// Far beyond what the limits on entries let the file grow to.
constexpr std::size_t MAX_STORE_BYTES = 128 * 1024 * 1024;
constexpr const char* NOT_THERE_ANY_MORE =
    "That entry has changed meanwhile (another window?): nothing was deleted. Look again.";
constexpr const char* NOT_THERE_ANY_MORE_TO_RENAME =
    "That route has changed meanwhile (another window?): it was not renamed. Look again.";

fs::path with_suffix(fs::path p, const char* suffix) {
    p += suffix;
    return p;
}

// Where writes go: the file itself, or the file a link named store.json
// points to (the link stays a link).
fs::path write_target(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_symlink(file, ec))
        return file;
    const fs::path resolved = fs::weakly_canonical(file, ec);
    return ec ? file : resolved;
}

// The file's text, read only from a regular file (never a pipe or a device
// a link points to) and only up to the limit; nothing when there is none
// (`missing`) or it can't be read.
std::optional<std::string> read_store_text(const fs::path& file, bool& missing) {
    missing = false;
    const int fd = platform::open_for_reading(file);
    if (fd < 0) {
        missing = errno == ENOENT;
        if (!missing)
            store_log.error("could not open " + file.string() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::optional<std::string> text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) <= MAX_STORE_BYTES) {
        text.emplace();
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || text->size() + static_cast<std::size_t>(n) > MAX_STORE_BYTES) {
                text.reset();
                break;
            }
            if (n == 0)
                break;
            text->append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

// The stops, line points and times of a saved route.
std::size_t points_of(const ordered_json& route) {
    std::size_t n = 0;
    if (route.is_object())
        for (const char* member : {"points", "line", "times"})
            if (const auto it = route.find(member); it != route.end() && it->is_array())
                n += it->size();
    return n;
}

// The interface's settings as the store keeps them, each on its own: an
// absent one stays absent.
constexpr NumberRange REALISM_RANGE{0.0, motion::MAX_REALISM, "the realism", " m"};
constexpr FieldSpec SETTINGS[] = {
    {"speed", FieldType::text, false},
    {"realism", FieldType::number, false, 0, &REALISM_RANGE},
};

// A list of the store with the check and the limit the API holds its
// entries to.
struct ListRule {
    const char* name;
    std::size_t limit;
    void (*check)(const ordered_json& entry, const std::string& at);
    // Whether the entries' points count towards MAX_SAVED_POINTS.
    bool counts_points = false;
};

const ListRule LISTS[] = {
    {"favourites", MAX_FAVOURITES,
     [](const ordered_json& e, const std::string& at) { validate_record(e, FAVOURITE, at); }},
    {"history", HISTORY_LIMIT,
     [](const ordered_json& e, const std::string& at) { validate_record(e, HISTORY_ENTRY, at); }},
    {"routes", MAX_SAVED_ROUTES,
     [](const ordered_json& e, const std::string& at) { validate_route(e, SAVED_ROUTE, at); },
     true},
};

// Beyond this many, the parts set aside are only counted.
constexpr std::size_t MAX_NAMED_PARTS = 100;

// A character the text does not hold, raw or escaped, to stand for its bytes
// that are no UTF-8 while it is parsed: one of the noncharacters
// U+FDD0..U+FDEF, which no label needs. Nothing when it holds them all.
std::optional<std::string> free_mark(std::string_view text) {
    constexpr char32_t first = 0xFDD0;
    std::uint32_t used = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (byte(i) == 0xEF && byte(i + 1) == 0xB7 && byte(i + 2) >= 0x90 && byte(i + 2) <= 0xAF) {
            used |= 1u << (byte(i + 2) - 0x90);
        } else if (text[i] == '\\' && text[i + 1] == 'u' && i + 5 < text.size()) {
            char32_t cp = 0;
            bool hex = true;
            for (std::size_t k = i + 2; k < i + 6 && hex; ++k) {
                const int digit = hex_digit_value(text[k]);
                hex = digit >= 0;
                cp = cp * 16 + static_cast<char32_t>(hex ? digit : 0);
            }
            if (hex && cp >= first && cp < first + 32)
                used |= 1u << (cp - first);
        }
    }
    for (char32_t k = 0; k < 32; ++k)
        if ((used & (1u << k)) == 0) {
            std::string mark;
            append_utf8(mark, first + k);
            return mark;
        }
    return std::nullopt;
}

// Reads store.json as the API would take it, in one pass: a member of the
// wrong kind, an entry that does not fit and the entries beyond a list's
// limit are dropped while it is parsed (so a list of millions never sits in
// memory), settings that do not fit get their default, and bytes that are
// no UTF-8 are replaced. Each is named in `parts`.
class StoreReader {
  public:
    explicit StoreReader(const ordered_json& defaults) : defaults_(defaults) {}

    // The store; a discarded value when the text is no store at all (not
    // JSON, not an object, none of the store's members).
    ordered_json read(std::string_view text);

    std::vector<std::string> parts;

  private:
    using Event = ordered_json::parse_event_t;

    bool keep(int depth, Event event, ordered_json& parsed);
    bool keep_entry(Event event, ordered_json& parsed);
    bool take(const ordered_json& entry);
    void left_over();
    void reset_misfit_settings(ordered_json& settings);
    void mend(ordered_json& value, const std::string& at);
    bool unmark(std::string& text) const;
    void name(std::string part);

    const ordered_json& defaults_;
    // Stands for bytes that were no UTF-8, when there were any.
    std::optional<std::string> mark_;
    // The top-level member being read, those read so far, and whether any is
    // the store's.
    std::string member_;
    std::vector<std::string> members_;
    bool any_member_ = false;
    // The list being read: the next entry's position in the file, how many
    // entries and points were kept, and where the entries over its limit
    // began.
    const ListRule* list_ = nullptr;
    std::size_t index_ = 0;
    std::size_t kept_ = 0;
    std::size_t points_ = 0;
    std::optional<std::size_t> over_from_;
    std::size_t unnamed_ = 0;
};

ordered_json StoreReader::read(std::string_view text) {
    const ordered_json no_store(ordered_json::value_t::discarded);
    const std::optional<std::string> mark = free_mark(text);
    const std::optional<std::string> mended = mend_utf8(text, mark.value_or(""));
    // A file that holds every mark can't say which of its texts were mended.
    if (mended && !mark)
        return no_store;
    if (mended)
        mark_ = mark;
    ordered_json doc =
        read_json(mended ? *mended : text, [this](int depth, Event event, ordered_json& parsed) {
            return keep(depth, event, parsed);
        });
    if (!doc.is_object() || !any_member_)
        return no_store;
    // A member of the wrong kind takes its default where it stood; missing
    // ones (from an older version) go last.
    ordered_json store = ordered_json::object();
    for (const std::string& name : members_) {
        if (store.contains(name))
            continue;  // a name given twice: the last counts, where it first stood
        if (const auto it = doc.find(name); it != doc.end() && !it->is_discarded())
            store[name] = std::move(*it);
        else if (defaults_.contains(name))
            store[name] = defaults_[name];
    }
    for (const auto& [name, fallback] : defaults_.items())
        if (!store.contains(name))
            store[name] = fallback;
    doc = std::move(store);
    reset_misfit_settings(doc["settings"]);
    if (mark_)
        mend(doc, "");
    if (unnamed_ > 0)
        parts.push_back("and " + std::to_string(unnamed_) + " more");
    return doc;
}

bool StoreReader::keep(int depth, Event event, ordered_json& parsed) {
    if (depth == 0)
        // A list is no store: none of it is kept.
        return event != Event::array_start;
    if (depth == 1) {
        if (event == Event::key) {
            member_ = parsed.get<std::string>();
            any_member_ = any_member_ || defaults_.contains(member_);
            members_.push_back(member_);
            return true;
        }
        if (event == Event::array_end || event == Event::object_end) {
            if (list_ && over_from_)
                left_over();
            list_ = nullptr;
            return true;
        }
        const auto fallback = defaults_.find(member_);
        if (fallback == defaults_.end())
            return true;
        const auto type = event == Event::object_start  ? ordered_json::value_t::object
                          : event == Event::array_start ? ordered_json::value_t::array
                                                        : parsed.type();
        if (type != fallback->type()) {
            name(member_);
            return false;
        }
        if (event == Event::array_start) {
            for (const ListRule& rule : LISTS)
                if (member_ == rule.name)
                    list_ = &rule;
            index_ = kept_ = points_ = 0;
            over_from_.reset();
        }
        return true;
    }
    return depth == 2 && list_ ? keep_entry(event, parsed) : true;
}

bool StoreReader::keep_entry(Event event, ordered_json& parsed) {
    const bool full = over_from_ || kept_ >= list_->limit;
    switch (event) {
        case Event::object_start:
        case Event::array_start:
            if (!full)
                return true;
            break;
        case Event::object_end:
        case Event::array_end:
            return take(parsed);
        default:
            if (!full)
                return take(parsed);
    }
    if (!over_from_)
        over_from_ = index_;
    ++index_;
    return false;
}

// Whether an entry read whole is kept.
bool StoreReader::take(const ordered_json& entry) {
    const std::string at = std::string(list_->name) + "[" + std::to_string(index_) + "]";
    try {
        list_->check(entry, at);
    } catch (const ValidationError& e) {
        store_log.warning(std::string("set aside an entry that does not fit: ") + e.what());
        name(at);
        ++index_;
        return false;
    }
    if (list_->counts_points) {
        const std::size_t points = points_of(entry);
        if (points_ + points > MAX_SAVED_POINTS) {
            over_from_ = index_++;
            return false;
        }
        points_ += points;
    }
    ++index_;
    ++kept_;
    return true;
}

// Names the entries from the first beyond the list's limit to the last.
void StoreReader::left_over() {
    std::string at = std::string(list_->name) + "[" + std::to_string(*over_from_);
    if (index_ - 1 > *over_from_)
        at += "-" + std::to_string(index_ - 1);
    name(at + "]");
}

void StoreReader::reset_misfit_settings(ordered_json& settings) {
    for (const FieldSpec& field : SETTINGS) {
        const std::string key(field.name);
        const auto it = settings.find(key);
        if (it == settings.end())
            continue;
        try {
            validate_field(*it, field, "settings." + key);
        } catch (const ValidationError& e) {
            store_log.warning(std::string("reset a setting that does not fit: ") + e.what());
            *it = defaults_["settings"][key];
            name("settings." + key);
        }
    }
}

// Puts U+FFFD back where the mark stands, in every text and member name,
// and names each text mended.
void StoreReader::mend(ordered_json& value, const std::string& at) {
    if (value.is_string()) {
        if (unmark(value.get_ref<std::string&>()))
            name(at);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            mend(value[i], at + "[" + std::to_string(i) + "]");
    } else if (value.is_object()) {
        ordered_json mended = ordered_json::object();
        for (auto& member : value.items()) {
            std::string key = member.key();
            const bool broken = unmark(key);
            const std::string here = at.empty() ? key : at + "." + key;
            if (broken)
                name(here);
            mend(member.value(), here);
            mended[key] = std::move(member.value());
        }
        value = std::move(mended);
    }
}

bool StoreReader::unmark(std::string& text) const {
    bool any = false;
    for (std::size_t at = text.find(*mark_); at != std::string::npos;
         at = text.find(*mark_, at + REPLACEMENT_CHARACTER.size())) {
        text.replace(at, mark_->size(), REPLACEMENT_CHARACTER);
        any = true;
    }
    return any;
}

void StoreReader::name(std::string part) {
    if (parts.size() < MAX_NAMED_PARTS)
        parts.push_back(std::move(part));
    else
        ++unnamed_;
}

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void write_fully(int fd, const std::string& text, const fs::path& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail_errno("Could not write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string join_parts(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts)
        out += (out.empty() ? "" : ", ") + part;
    return out;
}

std::string stamp_now() {
    const std::time_t t = std::time(nullptr);
    const std::tm local = platform::local_time(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

// A new file beside the old one, synced, then renamed over it: a crash
// leaves either the old document or the new one, never half of one.
void write_file(const fs::path& target, const std::string& text) {
    const fs::path temp = with_suffix(target, ".tmp");
    const int fd = platform::create_for_writing(temp);
    if (fd < 0)
        fail_errno("Could not write " + temp.string());
    std::error_code ignored;
    try {
        write_fully(fd, text, temp);
        if (!platform::sync_file(fd))
            fail_errno("Could not write " + temp.string());
    } catch (...) {
        ::close(fd);
        fs::remove(temp, ignored);
        throw;
    }
    ::close(fd);
    if (const std::error_code ec = platform::replace_file(temp, target)) {
        fs::remove(temp, ignored);
        throw std::system_error(ec, "Could not replace " + target.string());
    }
}

using MemberText = std::shared_ptr<const std::string>;

MemberText member_text(const ordered_json& value) {
    return std::make_shared<const std::string>(write_json(value, FILE_STYLE));
}

// The file's text from the texts of its members, as write_json writes the
// whole document: a member's text moves in by one level of indent (a JSON
// text has no raw line breaks inside its strings).
std::string file_text(const std::vector<std::pair<std::string, MemberText>>& members) {
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += i ? ",\n  " : "\n  ";
        out += write_json(ordered_json(members[i].first), FILE_STYLE);
        out += ": ";
        for (const char c : *members[i].second) {
            out += c;
            if (c == '\n')
                out += "  ";
        }
    }
    out += members.empty() ? "}" : "\n}";
    return out;
}

// Writes the document whose member `changed` (the one without a text) is now
// `value`; answers that member's new text. Not a coroutine: the lambda
// copies plain parameters (see WorkerPool).
asio::awaitable<MemberText> write_on(asio::thread_pool& pool, fs::path target,
                                     std::vector<std::pair<std::string, MemberText>> members,
                                     std::shared_ptr<const ordered_json> value) {
    return asio::co_spawn(
        pool.get_executor(),
        [target = std::move(target), members = std::move(members),
         value = std::move(value)]() mutable -> asio::awaitable<MemberText> {
            MemberText text = member_text(*value);
            for (auto& member : members)
                if (!member.second)
                    member.second = text;
            write_file(target, file_text(members));
            co_return text;
        },
        asio::use_awaitable);
}

}  // namespace

// One thread: the writes keep their order without waiting on each other's
// locks.
struct Store::Writer {
    asio::thread_pool pool{1};
};

Store::Store(fs::path file, asio::any_io_executor loop)
    : store(defaults()),
      file_(std::move(file)),
      turn_(std::move(loop)),
      writer_(std::make_unique<Writer>()) {}

Store::~Store() {
    join_writer();
}

void Store::join_writer() {
    writer_->pool.join();
}

ordered_json Store::defaults() {
    return {
        {"favourites", ordered_json::array()},
        {"history", ordered_json::array()},
        {"routes", ordered_json::array()},
        {"settings", {{"speed", "walk"}, {"realism", 1.0}}},
    };
}

void Store::load_store() {
    read_document();
    texts_.clear();
    for (const auto& [name, value] : store.items())
        texts_[name] = member_text(value);
}

void Store::read_document() {
    store = defaults();
    set_aside_parts_.clear();
    std::error_code ec;
    // Left by a save that was interrupted: never the document itself.
    fs::remove(with_suffix(write_target(file_), ".tmp"), ec);
    fs::remove(with_suffix(file_, ".tmp"), ec);
    bool missing = false;
    const std::optional<std::string> text = read_store_text(file_, missing);
    if (missing)
        return;
    ordered_json parsed(ordered_json::value_t::discarded);
    if (text) {
        StoreReader reader(store);
        parsed = reader.read(*text);
        set_aside_parts_ = std::move(reader.parts);
    }
    if (parsed.is_discarded()) {
        // Kept for the user: moved aside, never overwritten.
        set_aside_parts_.clear();
        set_aside(false);
        return;
    }
    store = std::move(parsed);
    // The whole file as it was is kept beside it before the first save
    // writes it without them.
    if (!set_aside_parts_.empty())
        set_aside(true);
}

void Store::set_aside(bool copy) {
    std::error_code ec;
    fs::path aside = with_suffix(file_, ".unreadable-");
    aside += stamp_now();
    if (copy)
        fs::copy_file(file_, aside, ec);
    else
        fs::rename(file_, aside, ec);
    std::error_code probe;
    if (ec && (copy || fs::exists(file_, probe) || probe)) {
        store_log.error(file_.string() +
                        (copy ? " held parts that do not fit and could not be copied aside ("
                              : " could not be read and could not be set aside (") +
                        ec.message() + "); changes are not kept until it can be");
        set_aside_pending_ = true;
        set_aside_copy_ = copy;
        if (!write_error_) {
            write_error_ = UNREADABLE;
            if (on_change_)
                on_change_();
        }
        return;
    }
    set_aside_pending_ = false;
    set_aside_as_ = aside.filename().string();
    store_log.warning(
        file_.string() +
        (copy ? " held parts that do not fit (" + join_parts(set_aside_parts_) +
                    "); it was copied to "
              : " could not be read as a store; it was set aside as ") +
        aside.string() +
        (copy ? " and Wandrel starts with the rest" : " and Wandrel starts with an empty one"));
    if (on_change_)
        on_change_();
}

asio::awaitable<void> Store::commit(std::string member, Change change) {
    auto turn = co_await turn_.acquire();
    if (closed_)
        throw StoreWriteError(CLOSING);
    // Only the member that changes is copied; the others go out as the texts
    // they were last written as.
    // A member the document does not have yet starts empty and goes last.
    const bool is_new = !store.contains(member);
    auto next = std::make_shared<ordered_json>(is_new ? ordered_json::object() : store.at(member));
    if (!change(*next))
        co_return;
    std::vector<std::pair<std::string, MemberText>> members;
    for (const auto& [name, value] : store.items())
        members.emplace_back(name, name == member ? nullptr : texts_.at(name));
    if (is_new)
        members.emplace_back(member, nullptr);
    const bool had_error = write_error_.has_value();
    std::optional<std::string> failure;
    MemberText text;
    if (set_aside_pending_)
        set_aside(set_aside_copy_);
    if (set_aside_pending_) {
        failure = "the unreadable " + file_.string() + " could not be set aside";
    } else {
        try {
            text = co_await write_on(writer_->pool, write_target(file_), std::move(members), next);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (failure) {
        store_log.error("could not save: " + *failure);
        const char* why = set_aside_pending_ ? UNREADABLE : WRITE_FAILED;
        write_error_ = why;
        if (!had_error && on_change_)
            on_change_();
        throw StoreWriteError(why);
    }
    store[member] = std::move(*next);
    texts_[member] = std::move(text);
    write_error_.reset();
    if (had_error && on_change_)
        on_change_();
    if (on_saved_)
        on_saved_(member);
}

asio::awaitable<void> Store::close() {
    auto turn = co_await turn_.acquire();
    closed_ = true;
}

// The changes build their step in plain functions, not coroutines: see
// write_on.
asio::awaitable<void> Store::push_history_of_move(double lat, double lon,
                                                  std::optional<std::string> label) {
    try {
        co_await push_history(lat, lon, std::move(label));
    } catch (const StoreWriteError&) {
    }
}

asio::awaitable<void> Store::record_jump_of_move(std::string udid,
                                                 std::optional<motion::Coord> from,
                                                 motion::Coord to) {
    // A first place is no jump, nor is going again where the phone stands,
    // which would put "no wait" over the jump that brought it there.
    if (!from || motion::haversine(*from, to) < LEAST_JUMP_M)
        co_return;
    try {
        co_await record_jump(std::move(udid), {from->lat, from->lon}, to.lat, to.lon);
    } catch (const StoreWriteError&) {
    }
}

asio::awaitable<void> Store::push_history(double lat, double lon,
                                          std::optional<std::string> label) {
    ordered_json entry = {
        {"lat", lat},
        {"lon", lon},
        {"label",
         label && !label->empty() ? *label : fixed_text(lat, 5) + ", " + fixed_text(lon, 5)},
        {"ts", unix_now()},
    };
    return commit("history", [entry = std::move(entry)](ordered_json& history) {
        // The same place under the same name again (a route started over, a
        // jump made twice) is one row, brought up to date, not a twin.
        if (!history.empty() && history.front().value("lat", 0.0) == entry["lat"] &&
            history.front().value("lon", 0.0) == entry["lon"] &&
            history.front().value("label", std::string()) == entry["label"]) {
            history.front()["ts"] = entry["ts"];
            return true;
        }
        history.insert(history.begin(), entry);
        if (history.size() > HISTORY_LIMIT)
            history.erase(history.begin() + HISTORY_LIMIT, history.end());
        return true;
    });
}

namespace {

// A new entry goes first and replaces those with its key; a full list takes
// only a replacement.
bool add_first(ordered_json& list, const char* name, const char* key, const ordered_json& entry,
               std::size_t limit) {
    const ordered_json& value = entry[key];
    const std::size_t before = list.size();
    ordered_json kept = ordered_json::array();
    kept.push_back(entry);
    for (auto& item : list)
        if (!(item.is_object() && item.contains(key) && item[key] == value))
            kept.push_back(std::move(item));
    // A list already beyond the limit (from before there was one) may keep
    // its size.
    if (kept.size() > limit && kept.size() > before)
        throw ValidationError(std::string(name) + ": at most " + std::to_string(limit) +
                              " are kept; delete one first");
    list = std::move(kept);
    return true;
}

// An entry back at `index` (or last), in place of those with its key.
bool put_back(ordered_json& list, const char* name, const char* key, ordered_json entry,
              long long index, std::size_t limit) {
    const ordered_json& value = entry[key];
    ordered_json kept = ordered_json::array();
    for (auto& item : list)
        if (!(item.is_object() && item.contains(key) && item[key] == value))
            kept.push_back(std::move(item));
    if (kept.size() >= limit)
        throw ValidationError(std::string(name) + ": at most " + std::to_string(limit) +
                              " are kept; delete one first");
    const std::size_t at = index < 0 ? 0 : std::min(static_cast<std::size_t>(index), kept.size());
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    list = std::move(kept);
    return true;
}

// False when there is nothing at `index` and nothing was expected there.
bool delete_at(ordered_json& list, const char* key, long long index,
               const std::optional<std::string>& expected) {
    if (index < 0 || static_cast<unsigned long long>(index) >= list.size()) {
        if (expected)
            throw StoreConflict(NOT_THERE_ANY_MORE);
        return false;
    }
    if (expected) {
        const ordered_json& entry = list[static_cast<std::size_t>(index)];
        const auto there = entry.is_object() ? entry.find(key) : entry.end();
        if (there == entry.end() || !there->is_string() || *there != *expected)
            throw StoreConflict(NOT_THERE_ANY_MORE);
    }
    list.erase(static_cast<std::size_t>(index));
    return true;
}

// The stops, line points and times of saved routes.
std::size_t points_in(const ordered_json& routes) {
    std::size_t n = 0;
    for (const auto& route : routes)
        n += points_of(route);
    return n;
}

}  // namespace

asio::awaitable<void> Store::add_favourite(ordered_json favourite, std::size_t limit) {
    return commit("favourites", [favourite = std::move(favourite), limit](ordered_json& list) {
        return add_first(list, "favourites", "label", favourite, limit);
    });
}

asio::awaitable<void> Store::delete_favourite(long long index,
                                              std::optional<std::string> expected) {
    return commit("favourites", [index, expected = std::move(expected)](ordered_json& list) {
        return delete_at(list, "label", index, expected);
    });
}

asio::awaitable<void> Store::save_route(ordered_json route, std::size_t limit) {
    return commit("routes", [route = std::move(route), limit](ordered_json& list) {
        const std::size_t before = points_in(list);
        add_first(list, "routes", "name", route, limit);
        const std::size_t after = points_in(list);
        if (after > MAX_SAVED_POINTS && after > before)
            throw ValidationError("routes: at most " + std::to_string(MAX_SAVED_POINTS) +
                                  " points are kept over all saved routes; delete one first");
        return true;
    });
}

asio::awaitable<void> Store::delete_route(long long index, std::optional<std::string> expected) {
    return commit("routes", [index, expected = std::move(expected)](ordered_json& list) {
        return delete_at(list, "name", index, expected);
    });
}

asio::awaitable<void> Store::put_back_favourite(long long index, ordered_json favourite,
                                                std::size_t limit) {
    return commit("favourites",
                  [index, favourite = std::move(favourite), limit](ordered_json& list) {
                      return put_back(list, "favourites", "label", favourite, index, limit);
                  });
}

asio::awaitable<void> Store::put_back_route(long long index, ordered_json route,
                                            std::size_t limit) {
    return commit("routes", [index, route = std::move(route), limit](ordered_json& list) {
        const std::size_t before = points_in(list);
        put_back(list, "routes", "name", route, index, limit);
        const std::size_t after = points_in(list);
        if (after > MAX_SAVED_POINTS && after > before)
            throw ValidationError("routes: at most " + std::to_string(MAX_SAVED_POINTS) +
                                  " points are kept over all saved routes; delete one first");
        return true;
    });
}

asio::awaitable<void> Store::rename_route(long long index, std::string expected, std::string name) {
    return commit("routes", [index, expected = std::move(expected),
                             name = std::move(name)](ordered_json& list) {
        if (index < 0 || static_cast<unsigned long long>(index) >= list.size() ||
            list[static_cast<std::size_t>(index)].value("name", ordered_json()) != expected)
            throw StoreConflict(NOT_THERE_ANY_MORE_TO_RENAME);
        if (name == expected)
            return false;
        for (const auto& route : list)
            if (route.is_object() && route.value("name", ordered_json()) == name)
                throw RouteNameTaken(name);
        list[static_cast<std::size_t>(index)]["name"] = name;
        return true;
    });
}

asio::awaitable<void> Store::put_back_history(ordered_json entries) {
    return commit("history", [entries = std::move(entries)](ordered_json& history) {
        for (auto& entry : entries) {
            if (history.size() >= HISTORY_LIMIT)
                break;
            history.push_back(entry);
        }
        return true;
    });
}

asio::awaitable<void> Store::record_jump(std::string udid, std::pair<double, double> from,
                                         double lat, double lon) {
    ordered_json jump = {
        {"from", {from.first, from.second}},
        {"to", {lat, lon}},
        {"ts", unix_now()},
    };
    return commit("jumps", [udid = std::move(udid), jump = std::move(jump)](ordered_json& jumps) {
        // A client may tell a jump the server kept already, right after.
        if (const auto kept = jumps.find(udid);
            kept != jumps.end() && kept->is_object() &&
            kept->value("from", ordered_json()) == jump["from"] &&
            kept->value("to", ordered_json()) == jump["to"]) {
            const auto ts = kept->find("ts");
            if (ts != kept->end() && ts->is_number() &&
                jump["ts"].get<double>() - ts->get<double>() < SAME_JUMP_S)
                return false;
        }
        jumps[udid] = jump;
        return true;
    });
}

asio::awaitable<void> Store::clear_history() {
    return commit("history", [](ordered_json& history) {
        history = ordered_json::array();
        return true;
    });
}

asio::awaitable<void> Store::set_realism(double realism) {
    return commit("settings", [realism](ordered_json& settings) {
        settings["realism"] = realism;
        return true;
    });
}

}  // namespace wandrel::server
