#include "image_download.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "backend/device/plist_tools.hpp"

namespace wandrel::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using Progress = std::function<void(const DownloadProgress&)>;

// Often enough for a progress bar that moves, seldom enough to cost nothing.
constexpr auto REPORT_EVERY = std::chrono::milliseconds(250);

// Each set in the order it is fetched: the small files first, so that a
// missing folder shows before the big image is on its way.
const std::vector<std::string> DEVELOPER_FILES = {"DeveloperDiskImage.dmg.signature",
                                                  "DeveloperDiskImage.dmg"};
const std::vector<std::string> PERSONALIZED_FILES = {"BuildManifest.plist", "Image.dmg.trustcache",
                                                     "Image.dmg"};
constexpr const char* PERSONALIZED_REMOTE = "/PersonalizedImages/Xcode_iOS_DDI_Personalized/";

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

struct Mirror {
    HttpClient& client;
    std::string url;   // without a trailing slash
    std::string host;  // for messages
};

// Fetches one file of the mirror into `part`; returns its SHA-384, or
// nothing when the mirror has no such file.
awaitable<std::optional<std::string>> fetch_file(const Mirror& mirror, const std::string& path,
                                                 const std::string& name, const fs::path& part,
                                                 const Progress& progress) {
    Sha384 hash;
    auto reported = std::chrono::steady_clock::now();
    BodyProgress on_piece = [&](const BodyPiece& piece) {
        hash.add(piece.bytes);
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - reported >= REPORT_EVERY) {
            reported = now;
            progress({name, piece.done, piece.total});
        }
    };
    FileResponse got;
    try {
        got = co_await mirror.client.get_to_file(mirror.url + path, part, std::move(on_piece));
    } catch (const HttpClientError& e) {
        throw DownloadError("Could not reach the disk image mirror (" + mirror.host +
                            "): " + unreachable_because(e) + ".");
    } catch (const std::system_error& e) {
        throw DownloadError("Could not save " + name + ": " + e.code().message() + ".");
    }
    if (got.status == 404)
        co_return std::nullopt;
    if (got.status != 200)
        throw DownloadError("The disk image mirror answered " + std::to_string(got.status) +
                            " for " + name + ".");
    if (got.cut == FileResponse::Cut::stalled)
        throw DownloadError("The download of " + name + " stalled.");
    if (got.cut == FileResponse::Cut::closed)
        throw DownloadError("The download of " + name + " broke off before its end.");
    if (got.surplus > 0 || (got.content_length && got.received != *got.content_length))
        throw DownloadError(name +
                            " from the disk image mirror is not the size the mirror "
                            "announced.");
    if (progress)
        progress({name, got.received, got.content_length});
    co_return hash.digest();
}

// The temporary files of one attempt and the folder made for it, removed
// however the attempt ends: a file renamed into place is no longer there
// to remove, and a folder goes only while it is empty.
struct Attempt {
    std::vector<fs::path> parts;
    std::optional<fs::path> made_folder;
    ~Attempt() {
        std::error_code ignored;
        for (const fs::path& part : parts)
            fs::remove(part, ignored);
        if (made_folder)
            fs::remove(*made_folder, ignored);
    }
};

using Check = std::function<void(const fs::path& folder, const std::vector<std::string>& digests)>;

// Fetches `names` from the mirror's `remote` folder into `folder` and puts
// them in place once all are there and pass `check`; false when the mirror
// lacks one of them.
awaitable<bool> fetch_set(const Mirror& mirror, const std::string& remote, const fs::path& folder,
                          const std::vector<std::string>& names, const Progress& progress,
                          const Check& check) {
    Attempt attempt;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec)
            throw DownloadError("Could not create the disk image folder: " + ec.message() + ".");
        attempt.made_folder = folder;
    }
    std::vector<std::string> digests;
    for (const std::string& name : names) {
        attempt.parts.push_back(part_of(folder / name));
        const auto digest =
            co_await fetch_file(mirror, remote + name, name, attempt.parts.back(), progress);
        if (!digest)
            co_return false;
        digests.push_back(*digest);
    }
    if (check)
        check(folder, digests);
    // The first of a set, the one the mounter looks for, goes in place last.
    for (std::size_t i = names.size(); i-- > 0;) {
        fs::rename(attempt.parts[i], folder / names[i], ec);
        if (ec)
            throw DownloadError("Could not save " + names[i] + ": " + ec.message() + ".");
    }
    co_return true;
}

plist_t member(plist_t dict, const char* key) {
    return dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key)
                                                           : nullptr;
}

std::string component_digest(plist_t identity, const char* component) {
    return device::plist_bytes(member(member(identity, "Manifest"), component), "Digest");
}

// The image and its trust cache must have the SHA-384 digests one build
// identity of the manifest gives for them, as the ticket the phone is
// asked for will: a damaged or mismatched download is caught here instead
// of at the phone, which checks the image itself in any case.
void check_personalized(const fs::path& folder, const std::vector<std::string>& digests) {
    const std::string& trust_cache = digests[1];
    const std::string& image = digests[2];
    std::ifstream in(part_of(folder / PERSONALIZED_FILES[0]), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    plist_t raw = nullptr;
    plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &raw);
    device::Plist manifest(raw);
    plist_t identities = member(manifest.get(), "BuildIdentities");
    if (!identities || plist_get_node_type(identities) != PLIST_ARRAY)
        throw DownloadError(
            "The BuildManifest.plist from the disk image mirror could not be read.");
    for (std::uint32_t i = 0; i < plist_array_get_size(identities); ++i) {
        plist_t identity = plist_array_get_item(identities, i);
        if (component_digest(identity, "PersonalizedDMG") == image &&
            component_digest(identity, "LoadableTrustCache") == trust_cache)
            return;
    }
    throw DownloadError(
        "The personalized disk image from the mirror does not match its BuildManifest.plist; it "
        "was not kept.");
}

// Left by a run that was stopped: its files never reached their names.
void remove_stale_parts(const fs::path& disk_images) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(disk_images, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_directory(ignored))
            continue;
        for (const auto* names : {&DEVELOPER_FILES, &PERSONALIZED_FILES})
            for (const std::string& name : *names)
                fs::remove(part_of(it->path() / name), ignored);
    }
}

}  // namespace

ImageDownload::ImageDownload(HttpClient& client, std::string mirror_url,
                             std::filesystem::path disk_images)
    : client_(client), mirror_url_(std::move(mirror_url)), disk_images_(std::move(disk_images)) {
    while (mirror_url_.ends_with('/'))
        mirror_url_.pop_back();
}

awaitable<std::string> ImageDownload::fetch(std::string ios_version, Progress progress) {
    if (running_)
        throw DownloadError("A disk image download is running already.");
    running_ = true;
    struct Finished {
        bool& running;
        ~Finished() { running = false; }
    } finished{running_};

    const auto version = major_minor(ios_version);
    if (!version)
        throw DownloadError("The phone's iOS version (" + ios_version + ") could not be read.");
    Mirror mirror{client_, mirror_url_, {}};
    try {
        mirror.host = ServiceBase::parse(mirror_url_).host;
    } catch (const std::exception&) {
        throw DownloadError("The disk image mirror's address is not an http:// or https:// one.");
    }
    remove_stale_parts(disk_images_);

    const auto [major, minor] = *version;
    if (major >= 17) {
        if (!co_await fetch_set(mirror, PERSONALIZED_REMOTE, disk_images_ / "Personalized",
                                PERSONALIZED_FILES, progress, check_personalized))
            throw DownloadError("The disk image mirror has no personalized developer disk image.");
        co_return "the personalized developer disk image";
    }
    // Xcode leaves out versions that take an earlier one's image (16.5 to
    // 16.7 use 16.4's), and so may the mirror.
    for (int tried = minor; tried >= 0; --tried) {
        const std::string name = std::to_string(major) + "." + std::to_string(tried);
        if (co_await fetch_set(mirror, "/DeveloperDiskImages/" + name + "/", disk_images_ / name,
                               DEVELOPER_FILES, progress, {}))
            co_return "the developer disk image for iOS " + name;
    }
    throw DownloadError("The disk image mirror has no developer disk image for iOS " +
                        std::to_string(major) + "." + std::to_string(minor) + ".");
}

}  // namespace wandrel::server
