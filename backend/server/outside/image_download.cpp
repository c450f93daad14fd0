#include "image_download.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/device/wire/plist_tools.hpp"

namespace wandrel::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using Progress = std::function<void(const DownloadProgress&)>;

// Often enough for a progress bar that moves, seldom enough to cost nothing.
constexpr auto REPORT_EVERY = std::chrono::milliseconds(250);

fs::path part_of(const fs::path& place) {
    fs::path part = place;
    part += ".part";
    return part;
}

// "16.7.2" -> {16, 7}, "17" -> {17, 0}; nothing for anything else.
std::optional<std::pair<int, int>> major_minor(std::string_view text) {
    const char* const end = text.data() + text.size();
    int major = -1, minor = 0;
    const auto read_major = std::from_chars(text.data(), end, major);
    if (read_major.ec != std::errc() || major < 0)
        return std::nullopt;
    if (read_major.ptr != end) {
        if (*read_major.ptr != '.')
            return std::nullopt;
        const auto read_minor = std::from_chars(read_major.ptr + 1, end, minor);
        if (read_minor.ec != std::errc() || minor < 0 ||
            (read_minor.ptr != end && *read_minor.ptr != '.'))
            return std::nullopt;
    }
    return std::pair(major, minor);
}

// The released iOS versions before 17 by major and last minor: 12.0 to
// 12.5, 13.0 to 13.7, and so on. From 17 on one set of images serves all.
constexpr std::pair<int, int> LAST_MINOR_BEFORE_17[] = {
    {12, 5}, {13, 7}, {14, 8}, {15, 8}, {16, 7}};
constexpr const char* FROM_17 = "17+";

class Sha384 {
  public:
    Sha384() { EVP_DigestInit_ex(context_.get(), EVP_sha384(), nullptr); }
    void add(std::string_view bytes) {
        EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    }
    std::string digest() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), out, &length);
        return std::string(reinterpret_cast<const char*>(out), length);
    }

  private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// What went wrong on the way to the mirror, in words for people.
std::string unreachable_because(const HttpClientError& e) {
    namespace error = asio::error;
    const boost::system::error_code& code = e.code;
    if (e.timed_out)
        return "it did not answer in time";
    if (code == error::connection_refused)
        return "the connection was refused";
    if (code == error::host_not_found || code == error::host_not_found_try_again ||
        code == error::no_data || code == error::network_unreachable ||
        code == error::network_down || code == error::host_unreachable)
        return "it cannot be found from here (is this computer online?)";
    if (code.category() == error::get_ssl_category() || code == asio::ssl::error::stream_truncated)
        return "the secure connection could not be set up";
    if (code)
        return "the connection failed";
    return e.what();  // the client's own words: a redirect it refused and the like
}

// One file of a set: its name on the mirror and here, the limit of its
// kind, and the manifest entry whose digest it must have (none: the
// manifest gives no digest for it, and it gets the size check only).
struct Wanted {
    const char* name;
    FileLimit ImageLimits::*kind;
    const char* digest_key = nullptr;
};

// Files that go in place together. Where any has a digest key, the first
// is the BuildManifest.plist that lists the digests.
struct Variant {
    std::string label;   // for messages
    std::string remote;  // the folder on the mirror, below its base
    std::string folder;  // the folder here, below the disk image folder
    // Before a file's name in messages and progress, where the name alone
    // would not tell which variant's file it is.
    std::string shown;
    // In the order fetched: the small files first, so that a missing folder
    // shows before the big image is on its way.
    std::vector<Wanted> files;
    // The iOS version it serves, for progress.
    std::string version;
};

// The mirror has no digests for these images: the phone checks the
// signature itself.
Variant developer_variant(const std::string& version) {
    return {"developer",
            "/DeveloperDiskImages/" + version + "/",
            version,
            "",
            {{"DeveloperDiskImage.dmg.signature", &ImageLimits::signature},
             {"DeveloperDiskImage.dmg", &ImageLimits::image}},
            version};
}

const Variant PERSONALIZED{"personalized",
                           "/PersonalizedImages/Xcode_iOS_DDI_Personalized/",
                           "Personalized",
                           "",
                           {{"BuildManifest.plist", &ImageLimits::manifest},
                            {"Image.dmg.trustcache", &ImageLimits::small, "LoadableTrustCache"},
                            {"Image.dmg", &ImageLimits::image, "PersonalizedDMG"}},
                           FROM_17};

// The entries of the cryptex identity whose Info.Path names each file, each
// with the file's SHA-384 as its Digest; the manifest carries no digest of
// itself, so it gets the size check only.
const Variant CRYPTEX{"cryptex",
                      "/PersonalizedImages/Xcode_iOS_DDI_Cryptex/",
                      "Cryptex",
                      "Cryptex/",
                      {{"BuildManifest.plist", &ImageLimits::manifest},
                       {"Image.dmg.cryptex_info", &ImageLimits::small, "Cryptex1,CryptexInfoPlist"},
                       {"Image.dmg.root_hash", &ImageLimits::small, "Cryptex1,GenericVolume"},
                       {"Image.dmg.trustcache", &ImageLimits::small, "Cryptex1,GenericTrustCache"},
                       {"Image.dmg", &ImageLimits::image, "Cryptex1,GenericDmg"}},
                      FROM_17};

std::string size_text(std::uint64_t bytes) {
    if (bytes >= 1'000'000)
        return std::to_string((bytes + 500'000) / 1'000'000) + " MB";
    if (bytes >= 1'000)
        return std::to_string((bytes + 500) / 1'000) + " kB";
    return std::to_string(bytes) + " bytes";
}

plist_t member(plist_t dict, const char* key) {
    return dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key)
                                                           : nullptr;
}

// A manifest key and the digest of the file it names.
using Digests = std::vector<std::pair<std::string, std::string>>;

// The files must have the SHA-384 digests one build identity of the
// manifest gives for them, as the ticket the phone is asked for will: a
// damaged or mismatched download is caught here instead of at the phone,
// which checks the image itself in any case. Reads and parses a file of up
// to a manifest's limit: runs away from the loop.
void check_manifest(const fs::path& file, std::uint64_t max_bytes, const Digests& digests,
                    const std::string& label) {
    const std::string unreadable =
        "The BuildManifest.plist from the disk image mirror could not be read.";
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size > max_bytes)
        throw DownloadError(unreadable);
    std::string text(size, '\0');
    std::ifstream in(file, std::ios::binary);
    if (!in.read(text.data(), static_cast<std::streamsize>(size)))
        throw DownloadError(unreadable);
    plist_t raw = nullptr;
    plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &raw);
    text = {};
    device::Plist manifest(raw);
    plist_t identities = member(manifest.get(), "BuildIdentities");
    if (!identities || plist_get_node_type(identities) != PLIST_ARRAY)
        throw DownloadError(unreadable);
    for (std::uint32_t i = 0; i < plist_array_get_size(identities); ++i) {
        plist_t listed = member(plist_array_get_item(identities, i), "Manifest");
        if (std::all_of(digests.begin(), digests.end(), [&](const auto& entry) {
                return device::plist_bytes(member(listed, entry.first.c_str()), "Digest") ==
                       entry.second;
            }))
            return;
    }
    throw DownloadError("The " + label +
                        " disk image from the mirror does not match its BuildManifest.plist; it "
                        "was not kept.");
}

// check_manifest on `checks`. A plain function, not a coroutine, like
// write_on in store.cpp: with GCC 12 a capturing lambda made inside a
// coroutine's co_await expression crashed when it was destroyed.
awaitable<void> check_on(const asio::any_io_executor& checks, fs::path manifest,
                         std::uint64_t max_bytes, Digests digests, std::string label) {
    return asio::co_spawn(
        checks,
        [manifest = std::move(manifest), max_bytes, digests = std::move(digests),
         label = std::move(label)]() -> awaitable<void> {
            check_manifest(manifest, max_bytes, digests, label);
            co_return;
        },
        asio::use_awaitable);
}

// The temporary files of one fetch and the folders made for it, removed
// however it ends: a file renamed into place is no longer there to remove,
// and a folder goes only while it is empty.
struct Attempt {
    std::vector<fs::path> parts;
    // Temporary names and places of the files that passed their checks.
    std::vector<std::pair<fs::path, fs::path>> ready;
    std::vector<fs::path> made_folders;
    ~Attempt() {
        std::error_code ignored;
        for (const fs::path& part : parts)
            fs::remove(part, ignored);
        for (auto folder = made_folders.rbegin(); folder != made_folders.rend(); ++folder)
            fs::remove(*folder, ignored);
    }
    void put_in_place() {
        // The first of a set, the one the mounter looks for, goes in place last.
        std::error_code ec;
        for (auto file = ready.rbegin(); file != ready.rend(); ++file) {
            fs::rename(file->first, file->second, ec);
            if (ec)
                throw DownloadError("Could not save " + file->second.filename().string() + ": " +
                                    ec.message() + ".");
        }
        ready.clear();
    }
};

// One fetch: what it reads from and writes to.
struct Run {
    HttpClient& client;
    std::string url;   // the mirror's, without a trailing slash
    std::string host;  // for messages
    const ImageLimits& limits;
    asio::any_io_executor checks;
    fs::path disk_images;
    const Progress& progress;
    Attempt attempt;

    // Fetches one file of the mirror into `part`; returns its SHA-384, or
    // nothing when the mirror has no such file.
    awaitable<std::optional<std::string>> fetch_file(const std::string& path,
                                                     const std::string& name,
                                                     const std::string& version,
                                                     const fs::path& part, const FileLimit& limit) {
        Sha384 hash;
        auto reported = std::chrono::steady_clock::now();
        BodyProgress on_piece = [&](const BodyPiece& piece) {
            hash.add(piece.bytes);
            const auto now = std::chrono::steady_clock::now();
            if (progress && now - reported >= REPORT_EVERY) {
                reported = now;
                progress({name, piece.done, piece.total, version});
            }
        };
        FileLimits bounds{.max_bytes = limit.max_bytes,
                          .deadline = std::chrono::steady_clock::now() + limit.deadline};
        bounds.before_body = [&](const FileResponse& head) {
            ensure_room(part.parent_path(), name, head.content_length.value_or(limit.max_bytes));
        };
        // Which file is on its way shows before its first bytes.
        if (progress)
            progress({name, 0, std::nullopt, version});
        FileResponse got;
        try {
            got = co_await client.get_to_file(url + path, part, std::move(on_piece),
                                              std::move(bounds));
        } catch (const HttpClientError& e) {
            throw DownloadError("Could not reach the disk image mirror (" + host +
                                "): " + unreachable_because(e) + ".");
        } catch (const std::system_error& e) {
            throw DownloadError("Could not save " + name + ": " + e.code().message() + ".");
        }
        if (got.status == 404)
            co_return std::nullopt;
        if (got.status != 200)
            throw DownloadError("The disk image mirror answered " + std::to_string(got.status) +
                                " for " + name + ".");
        switch (got.cut) {
            case FileResponse::Cut::none:
                break;
            case FileResponse::Cut::stalled:
                throw DownloadError("The download of " + name + " stalled.");
            case FileResponse::Cut::closed:
                throw DownloadError("The download of " + name + " broke off before its end.");
            case FileResponse::Cut::too_big:
                throw DownloadError(name + " from the disk image mirror is larger than the " +
                                    size_text(limit.max_bytes) + " Wandrel takes for it.");
            case FileResponse::Cut::overdue:
                throw DownloadError("The download of " + name + " took too long and was given up.");
        }
        if (got.surplus > 0 || (got.content_length && got.received != *got.content_length))
            throw DownloadError(name +
                                " from the disk image mirror is not the size the mirror "
                                "announced.");
        if (progress)
            progress({name, got.received, got.content_length, version});
        co_return hash.digest();
    }

    void ensure_room(const fs::path& folder, const std::string& name, std::uint64_t size) const {
        std::error_code ec;
        const fs::space_info space = fs::space(folder, ec);
        if (ec)
            return;  // nothing known: a failed write will tell
        if (space.available < limits.keep_free || space.available - limits.keep_free < size)
            throw DownloadError("There is not enough free disk space for " + name + ": it takes " +
                                size_text(size) + ", " + size_text(limits.keep_free) +
                                " must stay free besides, and " + size_text(space.available) +
                                " are free.");
    }

    // Fetches a variant's files from the mirror, checks them against its
    // manifest and marks them ready; false when the mirror lacks one.
    awaitable<bool> fetch_set(const Variant& variant) {
        const fs::path folder = disk_images / variant.folder;
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            fs::create_directories(folder, ec);
            if (ec)
                throw DownloadError("Could not create the disk image folder: " + ec.message() +
                                    ".");
            attempt.made_folders.push_back(folder);
        }
        std::vector<std::pair<fs::path, fs::path>> fetched;
        Digests digests;
        for (const Wanted& file : variant.files) {
            const fs::path place = folder / file.name;
            const fs::path part = part_of(place);
            attempt.parts.push_back(part);
            const auto digest =
                co_await fetch_file(variant.remote + file.name, variant.shown + file.name,
                                    variant.version, part, limits.*file.kind);
            if (!digest)
                co_return false;
            fetched.emplace_back(part, place);
            if (file.digest_key)
                digests.emplace_back(file.digest_key, *digest);
        }
        if (!digests.empty())
            co_await check_on(checks, fetched.front().first, limits.manifest.max_bytes,
                              std::move(digests), variant.label);
        attempt.ready.insert(attempt.ready.end(), fetched.begin(), fetched.end());
        co_return true;
    }
};

// The images from iOS 17 on, put in place; says what is now present.
awaitable<std::string> fetch_from_17(Run& run) {
    if (!co_await run.fetch_set(PERSONALIZED))
        throw DownloadError("The disk image mirror has no personalized developer disk image.");
    // Only the newest phones need it, and an older mirror lacks it.
    const bool cryptex = co_await run.fetch_set(CRYPTEX);
    run.attempt.put_in_place();
    co_return cryptex ? "the personalized and cryptex developer disk images"
                      : "the personalized developer disk image (the mirror has no cryptex one)";
}

// Folders asked for in one run, and whether the mirror had each.
using Asked = std::map<std::string, bool>;

// The image for a version before 17, put in place: its major.minor folder,
// else the nearest lower one the mirror has. Xcode leaves out versions that
// take an earlier one's image (16.5 to 16.7 use 16.4's), and so may the
// mirror. A folder in `asked` is not asked for again. Returns the folder.
awaitable<std::string> fetch_before_17(Run& run, int major, int minor, Asked& asked) {
    for (int tried = minor; tried >= 0; --tried) {
        const std::string name = std::to_string(major) + "." + std::to_string(tried);
        auto known = asked.find(name);
        if (known == asked.end()) {
            const bool found = co_await run.fetch_set(developer_variant(name));
            known = asked.emplace(name, found).first;
            if (found)
                run.attempt.put_in_place();
        }
        if (known->second)
            co_return name;
    }
    throw DownloadError("The disk image mirror has no developer disk image for iOS " +
                        std::to_string(major) + "." + std::to_string(minor) + ".");
}

// One version after another; a failure says which and keeps those before.
awaitable<std::string> fetch_every_version(Run& run) {
    std::string at = "17 and later";
    bool any_kept = false;
    try {
        std::string present = co_await fetch_from_17(run);
        any_kept = true;
        Asked asked;
        for (const auto& [major, last] : LAST_MINOR_BEFORE_17) {
            for (int minor = 0; minor <= last; ++minor) {
                at = std::to_string(major) + "." + std::to_string(minor);
                co_await fetch_before_17(run, major, minor, asked);
            }
        }
        const auto kept = std::count_if(asked.begin(), asked.end(),
                                        [](const auto& folder) { return folder.second; });
        co_return present + " and " + std::to_string(kept) +
            " developer disk images for iOS 12.0 to 16.7";
    } catch (const DownloadError& e) {
        throw DownloadError("The disk image for iOS " + at +
                            " could not be downloaded: " + e.what() +
                            (any_kept ? " The images downloaded before it were kept." : ""));
    }
}

// Left by a run that was stopped: its files never reached their names.
void remove_leftover_parts(const fs::path& disk_images) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(disk_images, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->path().extension() == ".part" && it->is_regular_file(ignored))
            fs::remove(it->path(), ignored);
    }
}

}  // namespace

struct ImageDownload::Machinery {
    std::optional<asio::thread_pool> pool;
    asio::any_io_executor checks;
    std::optional<asio::steady_timer> ended;
};

ImageDownload::ImageDownload(HttpClient& client, std::string mirror_url,
                             std::filesystem::path disk_images, ImageDownloadOptions options)
    : client_(client),
      mirror_url_(std::move(mirror_url)),
      disk_images_(std::move(disk_images)),
      limits_(options.limits),
      machinery_(std::make_unique<Machinery>()) {
    while (mirror_url_.ends_with('/'))
        mirror_url_.pop_back();
    if (options.checks) {
        machinery_->checks = *options.checks;
    } else {
        machinery_->pool.emplace(1);
        machinery_->checks = machinery_->pool->get_executor();
    }
    remove_leftover_parts(disk_images_);
}

ImageDownload::~ImageDownload() = default;

awaitable<std::string> ImageDownload::fetch(std::string ios_version, Progress progress) {
    if (running_)
        throw DownloadError("A disk image download is running already.");
    const auto loop = co_await asio::this_coro::executor;
    running_ = true;
    cancelled_ = false;
    if (!machinery_->ended)
        machinery_->ended.emplace(loop, asio::steady_timer::time_point::max());
    struct Finished {
        ImageDownload& download;
        ~Finished() {
            download.running_ = false;
            download.machinery_->ended->cancel();
        }
    } finished{*this};
    // Run apart, so that cancel() reaches whatever it waits for.
    try {
        co_return co_await asio::co_spawn(
            loop, fetch_images(std::move(ios_version), std::move(progress)),
            asio::bind_cancellation_slot(stop_.slot(), asio::use_awaitable));
    } catch (const std::exception&) {
        if (cancelled_)
            throw DownloadCancelled();
        throw;
    }
}

awaitable<void> ImageDownload::cancel() {
    if (!running_)
        co_return;
    cancelled_ = true;
    stop_.emit(asio::cancellation_type::terminal);
    while (running_) {
        boost::system::error_code ignored;
        co_await machinery_->ended->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

awaitable<std::string> ImageDownload::fetch_images(std::string ios_version, Progress progress) {
    const bool every = ios_version == EVERY_IOS_VERSION;
    const auto version = major_minor(ios_version);
    if (!version && !every)
        throw DownloadError("The phone's iOS version (" + ios_version + ") could not be read.");
    std::string host;
    try {
        host = ServiceBase::parse(mirror_url_).host;
    } catch (const std::exception&) {
        throw DownloadError("The disk image mirror's address is not an http:// or https:// one.");
    }
    Run run{client_, mirror_url_, host, limits_, machinery_->checks, disk_images_, progress, {}};

    if (every)
        co_return co_await fetch_every_version(run);
    const auto [major, minor] = *version;
    if (major >= 17)
        co_return co_await fetch_from_17(run);
    Asked asked;
    co_return "the developer disk image for iOS " +
        co_await fetch_before_17(run, major, minor, asked);
}

}  // namespace wandrel::server
