// The disk image download against fake mirrors on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

#include <openssl/sha.h>
#include <plist/plist.h>
#include <boost/asio.hpp>

#include "backend/device/wire/plist_tools.hpp"
#include "backend/server/outside/http_client.hpp"
#include "backend/server/outside/image_download.hpp"
#include "fake_service.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using wandrel::server::DownloadError;
using wandrel::server::DownloadProgress;
using wandrel::server::HttpClient;
using wandrel::server::HttpClientOptions;
using wandrel::server::ImageDownload;
using wandrel::server::ImageDownloadOptions;
using namespace wandrel::testing;

// Bytes that differ from file to file and along each file.
std::string bytes_of(unsigned seed, std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string sha384(const std::string& bytes) {
    unsigned char digest[SHA384_DIGEST_LENGTH];
    SHA384(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// One build identity of a manifest: each entry's key, the file its
// Info.Path names, and its Digest.
struct Entry {
    std::string key;
    std::string path;
    std::string digest;
};
using Identity = std::vector<Entry>;

// A BuildManifest.plist with these build identities; an empty one has no
// Manifest at all.
std::string manifest_listing(const std::vector<Identity>& identities) {
    plist_t list = plist_new_array();
    for (const Identity& listed : identities) {
        plist_t identity = plist_new_dict();
        if (!listed.empty()) {
            plist_t manifest = plist_new_dict();
            for (const Entry& e : listed) {
                plist_t entry = plist_new_dict();
                plist_dict_set_item(entry, "Digest",
                                    plist_new_data(e.digest.data(), e.digest.size()));
                plist_t info = plist_new_dict();
                plist_dict_set_item(info, "Path", plist_new_string(e.path.c_str()));
                plist_dict_set_item(entry, "Info", info);
                plist_dict_set_item(manifest, e.key.c_str(), entry);
            }
            plist_dict_set_item(identity, "Manifest", manifest);
        }
        plist_array_append_item(list, identity);
    }
    wandrel::device::Plist root(plist_new_dict());
    plist_dict_set_item(root.get(), "BuildIdentities", list);
    return wandrel::device::plist_xml(root.get());
}

// Big enough to arrive in several pieces.
const std::string DMG = bytes_of(1, 300 * 1024);
const std::string SIGNATURE = bytes_of(2, 128);
const std::string IMAGE = bytes_of(3, 300 * 1024);
const std::string TRUST_CACHE = bytes_of(4, 1455);
Identity personalized_identity(const std::string& image, const std::string& trust_cache) {
    return {{"PersonalizedDMG", "022-1-1.dmg", image},
            {"LoadableTrustCache", "Firmware/022-1-1.dmg.trustcache", trust_cache}};
}
// Older phones' identities carry SHA-1 digests; the one that matches comes after.
const std::string MANIFEST =
    manifest_listing({personalized_identity(std::string(20, 'a'), std::string(20, 'b')),
                      {},
                      personalized_identity(sha384(IMAGE), sha384(TRUST_CACHE))});

// The cryptex variant, laid out as the mirror's: the phones' identities
// name a personalized image that is not there; one identity lists the
// cryptex's files under the names they have on the mirror.
const std::string CRYPTEX_IMAGE = bytes_of(5, 200 * 1024);
const std::string CRYPTEX_TRUST_CACHE = bytes_of(6, 2100);
const std::string CRYPTEX_INFO = "<plist><dict><key>CFBundleVersion</key></dict></plist>";
const std::string ROOT_HASH = bytes_of(7, 48);
struct CryptexDigests {
    std::string image = sha384(CRYPTEX_IMAGE);
    std::string trust_cache = sha384(CRYPTEX_TRUST_CACHE);
    std::string info = sha384(CRYPTEX_INFO);
    std::string root_hash = sha384(ROOT_HASH);
};
std::string cryptex_manifest(const CryptexDigests& d = {}) {
    return manifest_listing({personalized_identity(sha384("elsewhere"), sha384(TRUST_CACHE)),
                             {{"Cryptex1,GenericDmg", "Image.dmg", d.image},
                              {"Cryptex1,GenericTrustCache", "Image.dmg.trustcache", d.trust_cache},
                              {"Cryptex1,CryptexInfoPlist", "Image.dmg.cryptex_info", d.info},
                              {"Cryptex1,GenericVolume", "Image.dmg.root_hash", d.root_hash}}});
}
const std::string CRYPTEX_MANIFEST = cryptex_manifest();

// Small files as they are, big ones by size and digest: enough to tell
// them apart, short enough to read in a failure.
std::string summary(const std::string& bytes) {
    if (bytes.size() <= 64)
        return bytes;
    static constexpr char hex[] = "0123456789abcdef";
    std::string digest;
    for (const unsigned char c : sha384(bytes).substr(0, 8)) {
        digest += hex[c >> 4];
        digest += hex[c & 0xF];
    }
    return "<" + std::to_string(bytes.size()) + " bytes, " + digest + ">";
}

using MirrorFiles = std::map<std::string, Scripted>;

MirrorFiles developer_on_mirror(const std::string& version) {
    const std::string at = "/ddi/DeveloperDiskImages/" + version + "/";
    return {{at + "DeveloperDiskImage.dmg", {200, DMG}},
            {at + "DeveloperDiskImage.dmg.signature", {200, SIGNATURE}}};
}

MirrorFiles personalized_on_mirror(const std::string& manifest = MANIFEST) {
    const std::string at = "/ddi/PersonalizedImages/Xcode_iOS_DDI_Personalized/";
    return {{at + "BuildManifest.plist", {200, manifest}},
            {at + "Image.dmg", {200, IMAGE}},
            {at + "Image.dmg.trustcache", {200, TRUST_CACHE}}};
}

const std::string CRYPTEX_AT = "/ddi/PersonalizedImages/Xcode_iOS_DDI_Cryptex/";

// Both variants, as a phone on iOS 17 or later takes them.
MirrorFiles personalized_and_cryptex(const std::string& manifest = CRYPTEX_MANIFEST) {
    MirrorFiles files = personalized_on_mirror();
    files[CRYPTEX_AT + "BuildManifest.plist"] = {200, manifest};
    files[CRYPTEX_AT + "Image.dmg"] = {200, CRYPTEX_IMAGE};
    files[CRYPTEX_AT + "Image.dmg.trustcache"] = {200, CRYPTEX_TRUST_CACHE};
    files[CRYPTEX_AT + "Image.dmg.cryptex_info"] = {200, CRYPTEX_INFO};
    files[CRYPTEX_AT + "Image.dmg.root_hash"] = {200, ROOT_HASH};
    return files;
}

MirrorFiles with(MirrorFiles files, const std::string& target, Scripted answer) {
    files[target] = std::move(answer);
    return files;
}

// A mirror that answers 404 for anything it does not hold.
FakeService::Script serving(MirrorFiles files) {
    return [files = std::move(files)](const std::string& target) {
        const auto found = files.find(target);
        return found == files.end() ? Scripted{404, "Not Found"} : found->second;
    };
}

// Limits a test's files fit in, small enough that a test can go past them
// quickly, and no room kept free on the test's disk.
ImageDownloadOptions test_options() {
    ImageDownloadOptions options;
    options.limits.manifest.max_bytes = 64 * 1024;
    options.limits.small.max_bytes = 16 * 1024;
    options.limits.image.max_bytes = 400 * 1024;
    options.limits.keep_free = 0;
    return options;
}

// The set an earlier download left, which a failed one leaves alone, as
// listing() gives it.
const std::map<std::string, std::string> OLD_SET = {
    {"16.2", "<dir>"},
    {"16.2/DeveloperDiskImage.dmg", "old image"},
    {"16.2/DeveloperDiskImage.dmg.signature", "old signature"},
    {"Personalized", "<dir>"},
    {"Personalized/BuildManifest.plist", "old manifest"},
    {"Personalized/Image.dmg", "old image"},
    {"Personalized/Image.dmg.trustcache", "old trust cache"},
};

std::vector<std::string> targets(FakeService& mirror) {
    std::vector<std::string> out;
    for (const Recorded& r : mirror.requests())
        out.push_back(r.target);
    return out;
}

class ImageDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("wandrel-ddi-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    struct Outcome {
        std::optional<std::string> present;
        std::optional<std::string> error;
        std::vector<DownloadProgress> reports;
    };

    // Starts a fetch on the test's own loop; the outcome fills in as it ends.
    std::shared_ptr<Outcome> start(ImageDownload& download, const std::string& version) {
        auto out = std::make_shared<Outcome>();
        asio::co_spawn(
            io,
            download.fetch(version,
                           [out](const DownloadProgress& p) { out->reports.push_back(p); }),
            [out](std::exception_ptr failure, std::string present) {
                if (!failure) {
                    out->present = present;
                    return;
                }
                try {
                    std::rethrow_exception(failure);
                } catch (const DownloadError& e) {
                    out->error = e.what();
                }
            });
        return out;
    }

    // Runs the loop until it has nothing left to do.
    void run() {
        io.restart();
        io.run();
    }

    // One fetch, run to its end.
    Outcome fetch(const std::string& mirror_url, const std::string& version,
                  HttpClientOptions options = {},
                  ImageDownloadOptions download_options = test_options()) {
        HttpClient client(io.get_executor(), options);
        ImageDownload download(client, mirror_url, folder, download_options);
        const auto out = start(download, version);
        run();
        return *out;
    }

    void put(const std::string& path, const std::string& bytes) {
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << bytes;
    }

    void put_old_set() {
        for (const auto& [path, bytes] : OLD_SET)
            if (bytes != "<dir>")
                put(path, bytes);
    }

    // Everything below the folder: files by summary(), folders as "<dir>".
    std::map<std::string, std::string> listing() {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string path = fs::relative(entry.path(), folder).string();
            if (entry.is_directory()) {
                out[path] = "<dir>";
            } else {
                std::ifstream in(entry.path(), std::ios::binary);
                out[path] =
                    summary({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
            }
        }
        return out;
    }

    asio::io_context io;
    fs::path folder;
};

// Cancels `download` once `part` has bytes in it; a cancel that does not
// end the download ends the test, since nothing else would end the loop's run.
void cancel_once_under_way(asio::io_context& io, asio::steady_timer& watch, ImageDownload& download,
                           fs::path part) {
    std::error_code ec;
    if (fs::file_size(part, ec) > 0 && !ec) {
        asio::co_spawn(io, download.cancel(), [&watch](std::exception_ptr) { watch.cancel(); });
        watch.expires_after(std::chrono::seconds(30));
        watch.async_wait([](boost::system::error_code ec) {
            if (!ec) {
                std::fprintf(stderr, "the cancel did not end the download\n");
                std::abort();
            }
        });
        return;
    }
    watch.expires_after(std::chrono::milliseconds(10));
    watch.async_wait([&io, &watch, &download, part](boost::system::error_code) {
        cancel_once_under_way(io, watch, download, part);
    });
}

TEST_F(ImageDownloadTest, PutsTheSetInPlace) {
    const std::string sig = "DeveloperDiskImages/16.4/DeveloperDiskImage.dmg.signature";
    const std::string dmg = "DeveloperDiskImages/16.4/DeveloperDiskImage.dmg";
    const std::string personalized = "PersonalizedImages/Xcode_iOS_DDI_Personalized/";
    struct Case {
        std::string version;
        MirrorFiles mirror;
        std::string present;
        std::map<std::string, std::string> files;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"16.4.1",
         developer_on_mirror("16.4"),
         "the developer disk image for iOS 16.4",
         {{"16.4/DeveloperDiskImage.dmg", DMG},
          {"16.4/DeveloperDiskImage.dmg.signature", SIGNATURE}},
         {"/ddi/" + sig, "/ddi/" + dmg}},
        // Xcode has no image for 16.5 to 16.7: the nearest lower one serves.
        {"16.7",
         developer_on_mirror("16.4"),
         "the developer disk image for iOS 16.4",
         {{"16.4/DeveloperDiskImage.dmg", DMG},
          {"16.4/DeveloperDiskImage.dmg.signature", SIGNATURE}},
         {"/ddi/DeveloperDiskImages/16.7/DeveloperDiskImage.dmg.signature",
          "/ddi/DeveloperDiskImages/16.6/DeveloperDiskImage.dmg.signature",
          "/ddi/DeveloperDiskImages/16.5/DeveloperDiskImage.dmg.signature", "/ddi/" + sig,
          "/ddi/" + dmg}},
        {"17.0",
         personalized_and_cryptex(),
         "the personalized and cryptex developer disk images",
         {{"Personalized/BuildManifest.plist", MANIFEST},
          {"Personalized/Image.dmg", IMAGE},
          {"Personalized/Image.dmg.trustcache", TRUST_CACHE},
          {"Cryptex/BuildManifest.plist", CRYPTEX_MANIFEST},
          {"Cryptex/Image.dmg", CRYPTEX_IMAGE},
          {"Cryptex/Image.dmg.trustcache", CRYPTEX_TRUST_CACHE},
          {"Cryptex/Image.dmg.cryptex_info", CRYPTEX_INFO},
          {"Cryptex/Image.dmg.root_hash", ROOT_HASH}},
         {"/ddi/" + personalized + "BuildManifest.plist",
          "/ddi/" + personalized + "Image.dmg.trustcache", "/ddi/" + personalized + "Image.dmg",
          CRYPTEX_AT + "BuildManifest.plist", CRYPTEX_AT + "Image.dmg.cryptex_info",
          CRYPTEX_AT + "Image.dmg.root_hash", CRYPTEX_AT + "Image.dmg.trustcache",
          CRYPTEX_AT + "Image.dmg"}},
        // A mirror from before the cryptex variant still serves the phones
        // that take the personalized one.
        {"17.0",
         personalized_on_mirror(),
         "the personalized developer disk image (the mirror has no cryptex one)",
         {{"Personalized/BuildManifest.plist", MANIFEST},
          {"Personalized/Image.dmg", IMAGE},
          {"Personalized/Image.dmg.trustcache", TRUST_CACHE}},
         {"/ddi/" + personalized + "BuildManifest.plist",
          "/ddi/" + personalized + "Image.dmg.trustcache", "/ddi/" + personalized + "Image.dmg",
          CRYPTEX_AT + "BuildManifest.plist"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        fs::remove_all(folder);
        // What a run that was stopped left behind goes.
        put("16.7/DeveloperDiskImage.dmg.part", "stale");
        put("Personalized/Image.dmg.part", "stale");
        put("Cryptex/Image.dmg.root_hash.part", "stale");
        FakeService mirror(serving(c.mirror));
        const Outcome out = fetch(mirror.url() + "/ddi/", c.version);
        ASSERT_EQ(out.error, std::nullopt);
        EXPECT_EQ(out.present, c.present);
        std::map<std::string, std::string> files = listing();
        std::erase_if(files, [](const auto& entry) { return entry.second == "<dir>"; });
        std::map<std::string, std::string> expected;
        for (const auto& [path, bytes] : c.files)
            expected[path] = summary(bytes);
        EXPECT_EQ(files, expected);
        EXPECT_EQ(targets(mirror), c.asked);

        for (const auto& [path, bytes] : c.files) {
            // The cryptex's files share their names with the personalized ones.
            const std::string name =
                path.starts_with("Cryptex/") ? path : fs::path(path).filename().string();
            std::vector<std::uint64_t> done;
            std::optional<std::uint64_t> total;
            for (const DownloadProgress& p : out.reports) {
                if (p.file == name) {
                    done.push_back(p.done);
                    total = p.total;
                }
            }
            ASSERT_FALSE(done.empty()) << name << " was never reported";
            EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << name;
            EXPECT_EQ(done.back(), bytes.size()) << name;
            EXPECT_EQ(total, bytes.size()) << name;
        }
    }
}

TEST_F(ImageDownloadTest, AFailureKeepsNothingAndLeavesTheOldSetAlone) {
    const std::string personalized = "/ddi/PersonalizedImages/Xcode_iOS_DDI_Personalized/";
    const std::string dmg_16_2 = "/ddi/DeveloperDiskImages/16.2/DeveloperDiskImage.dmg";
    struct Case {
        std::string version;
        MirrorFiles mirror;
        std::string error;
        bool offline = false;
    };
    const Case cases[] = {
        {"16.2", {}, "The disk image mirror has no developer disk image for iOS 16.2."},
        {"17.4", {}, "The disk image mirror has no personalized developer disk image."},
        {"17.4", with(personalized_on_mirror(), personalized + "Image.dmg", {404, ""}),
         "The disk image mirror has no personalized developer disk image."},
        {"17.4", with(personalized_on_mirror(), personalized + "Image.dmg", {500, "busy"}),
         "The disk image mirror answered 500 for Image.dmg."},
        {"17.4",
         with(personalized_on_mirror(), personalized + "Image.dmg",
              {.status = 200, .body = IMAGE, .stall_after = 70000}),
         "The download of Image.dmg stalled."},
        {"16.2",
         with(developer_on_mirror("16.2"), dmg_16_2,
              {.status = 200, .body = DMG.substr(0, 3000), .announced_length = 5000}),
         "The download of DeveloperDiskImage.dmg broke off before its end."},
        {"16.2",
         with(developer_on_mirror("16.2"), dmg_16_2,
              {.status = 200, .body = DMG.substr(0, 3000), .announced_length = 2000}),
         "DeveloperDiskImage.dmg from the disk image mirror is not the size the mirror announced."},
        // Each identity matches one of the two files, none both.
        {"17.4",
         personalized_on_mirror(
             manifest_listing({personalized_identity(sha384(IMAGE), sha384("other")),
                               personalized_identity(sha384("other"), sha384(TRUST_CACHE))})),
         "The personalized disk image from the mirror does not match its BuildManifest.plist; it "
         "was not kept."},
        {"17.4", personalized_on_mirror("<html>not a manifest</html>"),
         "The BuildManifest.plist from the disk image mirror could not be read."},
        // Each file of the cryptex has its own entry; the personalized set,
        // fine as it is, stays out of place with it.
        {"17.4", personalized_and_cryptex(cryptex_manifest({.root_hash = sha384("other")})),
         "The cryptex disk image from the mirror does not match its BuildManifest.plist; it was "
         "not kept."},
        {"17.4", personalized_and_cryptex(cryptex_manifest({.info = sha384("other")})),
         "The cryptex disk image from the mirror does not match its BuildManifest.plist; it was "
         "not kept."},
        {"17.4", with(personalized_and_cryptex(), CRYPTEX_AT + "Image.dmg", {500, "busy"}),
         "The disk image mirror answered 500 for Cryptex/Image.dmg."},
        {"16.2",
         {},
         "Could not reach the disk image mirror (127.0.0.1): the connection was refused.",
         true},
        {"sixteen", developer_on_mirror("16.0"),
         "The phone's iOS version (sixteen) could not be read."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fs::remove_all(folder);
        const auto& old = OLD_SET;
        put_old_set();
        FakeService mirror(serving(c.mirror));
        const Outcome out = fetch(c.offline ? "http://127.0.0.1:1" : mirror.url() + "/ddi",
                                  c.version, {.phase_limit = std::chrono::seconds(1)});
        EXPECT_EQ(out.present, std::nullopt);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(listing(), old) << "only the old files, no part of the new ones";
    }
}

// The stall limit bounds each wait for more of the body, not the whole of
// it: a big image on a slow line takes far longer, and must not be cut.
TEST_F(ImageDownloadTest, ASlowMirrorThatKeepsSendingIsNotTakenForAStalledOne) {
    FakeService mirror(serving(
        with(developer_on_mirror("15.0"), "/ddi/DeveloperDiskImages/15.0/DeveloperDiskImage.dmg",
             {.status = 200, .body = DMG, .pace = std::chrono::milliseconds(100)})));
    const Outcome out =
        fetch(mirror.url() + "/ddi", "15.0", {.phase_limit = std::chrono::milliseconds(500)});
    EXPECT_EQ(out.error, std::nullopt);
    EXPECT_EQ(listing()["15.0/DeveloperDiskImage.dmg"], summary(DMG));
}

TEST_F(ImageDownloadTest, FollowsRedirectsButNotToPlainHttp) {
    const std::string personalized = "/ddi/PersonalizedImages/Xcode_iOS_DDI_Personalized/";
    FakeService storage(serving(personalized_on_mirror()));
    // Elsewhere for two files, on the same host for the third (as a path
    // and as a path relative to the current folder).
    FakeService front(serving({
        {personalized + "BuildManifest.plist",
         {.status = 302,
          .headers = {{"Location", storage.url() + personalized + "BuildManifest.plist"}}}},
        {personalized + "Image.dmg",
         {.status = 301,
          .headers = {{"Location", "//127.0.0.1:" + std::to_string(storage.port()) + personalized +
                                       "Image.dmg"}}}},
        {personalized + "Image.dmg.trustcache",
         {.status = 307, .headers = {{"Location", "/moved/Image.dmg.trustcache#part"}}}},
        {"/moved/Image.dmg.trustcache",
         {.status = 308, .headers = {{"Location", "here/Image.dmg.trustcache"}}}},
        {"/moved/here/Image.dmg.trustcache", {200, TRUST_CACHE}},
    }));
    const Outcome out = fetch(front.url() + "/ddi", "18.2");
    ASSERT_EQ(out.error, std::nullopt);
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{
                             {"Personalized", "<dir>"},
                             {"Personalized/BuildManifest.plist", summary(MANIFEST)},
                             {"Personalized/Image.dmg", summary(IMAGE)},
                             {"Personalized/Image.dmg.trustcache", summary(TRUST_CACHE)}}));
    EXPECT_EQ(targets(storage).size(), 2u);

    // From https:// to plain http:// is refused before anything is asked there.
    const TestPki pki = make_test_pki("localhost");
    FakeService secure(
        [&](const std::string& target) {
            return Scripted{.status = 302, .headers = {{"Location", storage.url() + target}}};
        },
        pki.server_cert_pem, pki.server_key_pem);
    fs::remove_all(folder);
    const Outcome downgraded = fetch("https://localhost:" + std::to_string(secure.port()) + "/ddi",
                                     "18.2", {.extra_ca_pem = pki.ca_pem});
    EXPECT_EQ(downgraded.error,
              "Could not reach the disk image mirror (localhost): localhost redirected to an "
              "address without https://, which is refused.");
    EXPECT_EQ(targets(storage).size(), 2u);

    // A mirror that sends the client round in circles is given up on.
    FakeService circling([](const std::string& target) {
        return Scripted{.status = 302, .headers = {{"Location", target}}};
    });
    const Outcome circled = fetch(circling.url(), "16.0");
    EXPECT_EQ(circled.error,
              "Could not reach the disk image mirror (127.0.0.1): 127.0.0.1 redirected more than "
              "5 times.");
    EXPECT_EQ(circling.requests().size(), 6u);
    EXPECT_TRUE(listing().empty());
}

// What a test does besides one fetch.
enum class Then {
    nothing,
    // Cancels once the image is on its way, then fetches again from a good
    // mirror with the same download.
    cancel_and_fetch_again,
    // Only starts, as after a run that was killed.
    restart,
    // Checks manifests on a loop the test runs itself, only once it has
    // seen the fetch's loop turn while the first check waits.
    hold_checks,
};

TEST_F(ImageDownloadTest, HoldsAgainstAHostileMirror) {
    const std::string personalized = "/ddi/PersonalizedImages/Xcode_iOS_DDI_Personalized/";
    const std::string dmg_16_2 = "/ddi/DeveloperDiskImages/16.2/";
    struct Case {
        std::string what;
        std::string version;
        MirrorFiles mirror;
        // The start of the error; none: the fetch succeeds.
        std::optional<std::string> error;
        Then then = Then::nothing;
        ImageDownloadOptions options = test_options();
    };
    ImageDownloadOptions no_room = test_options();
    no_room.limits.keep_free = std::uint64_t(1) << 62;
    ImageDownloadOptions quick = test_options();
    quick.limits.image.deadline = std::chrono::milliseconds(600);
    const std::string image_too_big =
        "Image.dmg from the disk image mirror is larger than the 410 kB Wandrel takes for it.";
    const Case cases[] = {
        {"announces a length far beyond an image's", "17.4",
         with(personalized_and_cryptex(), personalized + "Image.dmg",
              {.status = 200, .body = IMAGE.substr(0, 4096), .announced_length = 10'000'000'000}),
         image_too_big},
        {"never ends an image", "17.4",
         with(personalized_and_cryptex(), personalized + "Image.dmg",
              {.status = 200, .body = IMAGE.substr(0, 8192), .endless = true}),
         image_too_big},
        {"never ends a signature", "16.2",
         with(developer_on_mirror("16.2"), dmg_16_2 + "DeveloperDiskImage.dmg.signature",
              {.status = 200, .body = SIGNATURE, .endless = true}),
         "DeveloperDiskImage.dmg.signature from the disk image mirror is larger than the 4 kB "
         "Wandrel takes for it."},
        {"sends a manifest of a gigabyte", "17.4",
         with(personalized_and_cryptex(), CRYPTEX_AT + "BuildManifest.plist",
              {.status = 200, .body = CRYPTEX_MANIFEST, .announced_length = 1'000'000'000}),
         "Cryptex/BuildManifest.plist from the disk image mirror is larger than the 66 kB Wandrel "
         "takes for it."},
        {"sends a trust cache that never ends", "17.4",
         with(personalized_and_cryptex(), CRYPTEX_AT + "Image.dmg.trustcache",
              {.status = 200, .body = CRYPTEX_TRUST_CACHE, .endless = true}),
         "Cryptex/Image.dmg.trustcache from the disk image mirror is larger than the 16 kB "
         "Wandrel takes for it."},
        {"sends more than the disk holds", "16.2", developer_on_mirror("16.2"),
         "There is not enough free disk space for DeveloperDiskImage.dmg.signature: it takes "
         "128 bytes, ",
         Then::nothing, no_room},
        {"drips an image, never quite stalling", "17.4",
         with(personalized_and_cryptex(), personalized + "Image.dmg",
              {.status = 200, .body = IMAGE, .pace = std::chrono::milliseconds(200)}),
         "The download of Image.dmg took too long and was given up.", Then::nothing, quick},
        {"stalls an image until cancelled", "17.4", personalized_and_cryptex(),
         "The download was cancelled.", Then::cancel_and_fetch_again},
        {"was cut off by a kill, leaving parts", "17.4", {}, std::nullopt, Then::restart},
        {"sends a manifest that takes long to read", "17.4", personalized_and_cryptex(),
         std::nullopt, Then::hold_checks},
        {"redirects to a file of this computer", "17.4",
         with(personalized_and_cryptex(), personalized + "BuildManifest.plist",
              {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}}),
         "Could not reach the disk image mirror (127.0.0.1): 127.0.0.1 redirected to a file:// "
         "address, which Wandrel does not follow."},
    };
    const auto& old = OLD_SET;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        put_old_set();
        // The image stalls the first time when the test cancels.
        std::atomic<int> images_asked{0};
        FakeService mirror([&, script = serving(c.mirror)](const std::string& target) {
            if (c.then == Then::cancel_and_fetch_again && target == personalized + "Image.dmg" &&
                images_asked++ == 0)
                return Scripted{.status = 200, .body = IMAGE, .stall_after = 70000};
            return script(target);
        });
        // Where the test cancels, only the cancel can end the stalled image.
        HttpClient client(io.get_executor(), {.phase_limit = c.then == Then::cancel_and_fetch_again
                                                                 ? std::chrono::hours(1)
                                                                 : std::chrono::seconds(5)});
        ImageDownloadOptions options = c.options;
        asio::io_context checks;
        if (c.then == Then::hold_checks)
            options.checks = checks.get_executor();
        if (c.then == Then::restart) {
            put("Personalized/Image.dmg.part", "cut off");
            put("Cryptex/Image.dmg.root_hash.part", "cut off");
            put("16.2/DeveloperDiskImage.dmg.part", "cut off");
            ImageDownload download(client, mirror.url() + "/ddi", folder, options);
            std::map<std::string, std::string> expected = old;
            expected["Cryptex"] = "<dir>";
            EXPECT_EQ(listing(), expected) << "no part left behind";
            continue;
        }
        ImageDownload download(client, mirror.url() + "/ddi", folder, options);
        const auto out = start(download, c.version);
        asio::steady_timer watch(io);
        if (c.then == Then::cancel_and_fetch_again)
            cancel_once_under_way(io, watch, download, folder / "Personalized/Image.dmg.part");
        std::optional<std::thread> checking;
        auto keep_checking = asio::make_work_guard(checks);
        if (c.then == Then::hold_checks) {
            // Up to the end of the personalized image, the last file before
            // its manifest is checked.
            const auto image_in = [&] {
                return !out->reports.empty() && out->reports.back().file == "Image.dmg" &&
                       out->reports.back().done == IMAGE.size();
            };
            io.restart();
            while (!image_in() && !out->present && !out->error)
                io.run_one();
            bool turned = false;
            asio::post(io, [&] { turned = true; });
            io.poll();
            EXPECT_TRUE(turned);
            EXPECT_FALSE(fs::exists(folder / "Cryptex"))
                << "the fetch went on without waiting for its check";
            checking.emplace([&] { checks.run(); });
        }
        run();
        keep_checking.reset();
        if (checking)
            checking->join();
        if (c.error) {
            EXPECT_TRUE(out->error && out->error->starts_with(*c.error))
                << (out->error ? *out->error : "succeeded: " + out->present.value_or(""));
            EXPECT_EQ(listing(), old) << "only the old files, no part of the new ones";
        } else {
            EXPECT_EQ(out->error, std::nullopt);
            EXPECT_EQ(listing()["Cryptex/Image.dmg.root_hash"], summary(ROOT_HASH));
        }
        if (c.then == Then::cancel_and_fetch_again) {
            const auto again = start(download, c.version);
            run();
            EXPECT_EQ(again->error, std::nullopt) << "the cancelled download held on";
            EXPECT_EQ(listing()["Personalized/Image.dmg"], summary(IMAGE));
        }
    }
}

}  // namespace

namespace {

// The released major.minor versions before 17, as Apple numbered them.
std::set<std::string> released_before_17() {
    std::set<std::string> out;
    for (const auto& [major, last] : {std::pair(12, 5), {13, 7}, {14, 8}, {15, 8}, {16, 7}})
        for (int minor = 0; minor <= last; ++minor)
            out.insert(std::to_string(major) + "." + std::to_string(minor));
    return out;
}

// A mirror as Xcode's folders have it: not every version has its own.
const std::vector<std::string> FOLDERS = {"12.0", "13.0", "14.0", "14.4", "15.0", "16.0", "16.4"};

MirrorFiles every_version_on_mirror() {
    MirrorFiles files = personalized_and_cryptex();
    for (const std::string& folder : FOLDERS)
        files.merge(developer_on_mirror(folder));
    return files;
}

// The folders whose signature was asked for, in order.
std::vector<std::string> folders_asked(FakeService& mirror) {
    std::vector<std::string> out;
    const std::string at = "/ddi/DeveloperDiskImages/";
    for (const std::string& target : targets(mirror))
        if (target.starts_with(at) && target.ends_with(".signature"))
            out.push_back(fs::path(target.substr(at.size())).parent_path().string());
    return out;
}

}  // namespace

TEST_F(ImageDownloadTest, EveryVersionFetchesEachFolderOnceAndTheSetFrom17) {
    FakeService mirror(serving(every_version_on_mirror()));
    const Outcome out = fetch(mirror.url() + "/ddi", "all");
    ASSERT_EQ(out.error, std::nullopt);
    EXPECT_EQ(out.present,
              "the personalized and cryptex developer disk images and 7 developer disk images for "
              "iOS 12.0 to 16.7");

    const std::vector<std::string> asked = targets(mirror);
    std::map<std::string, int> times;
    for (const std::string& target : asked)
        ++times[target];
    for (const auto& [target, n] : times)
        EXPECT_EQ(n, 1) << target << " was asked for more than once";
    const std::vector<std::string> folders = folders_asked(mirror);
    EXPECT_EQ(std::set(folders.begin(), folders.end()), released_before_17())
        << "each released version's folder, and only those";

    std::map<std::string, std::string> expected = {
        {"Personalized/Image.dmg", summary(IMAGE)},
        {"Cryptex/Image.dmg.root_hash", summary(ROOT_HASH)},
    };
    for (const std::string& folder : FOLDERS) {
        expected[folder + "/DeveloperDiskImage.dmg"] = summary(DMG);
        expected[folder + "/DeveloperDiskImage.dmg.signature"] = summary(SIGNATURE);
    }
    std::map<std::string, std::string> files = listing();
    std::erase_if(files, [](const auto& entry) { return entry.second == "<dir>"; });
    for (const auto& [path, bytes] : expected)
        EXPECT_EQ(files[path], bytes) << path;
    EXPECT_EQ(files.size(), 8 + 2 * FOLDERS.size()) << "no folder of a version the mirror lacks";

    // Each file is reported with the version it serves.
    const auto reported = [&](const std::string& file, const std::string& version) {
        return std::any_of(out.reports.begin(), out.reports.end(), [&](const DownloadProgress& p) {
            return p.file == file && p.version == version && p.done > 0;
        });
    };
    EXPECT_TRUE(reported("Image.dmg", "17+"));
    EXPECT_TRUE(reported("Cryptex/Image.dmg", "17+"));
    for (const std::string& folder : FOLDERS)
        EXPECT_TRUE(reported("DeveloperDiskImage.dmg", folder)) << folder;
}

// A failure or a cancel ends the whole run where it is; what came before
// stays in place, nothing of the version under way does.
TEST_F(ImageDownloadTest, EveryVersionStopsWhereItFailsAndKeepsWhatCameBefore) {
    const std::string dmg_15 = "/ddi/DeveloperDiskImages/15.0/DeveloperDiskImage.dmg";
    const std::string kept = " The images downloaded before it were kept.";
    struct Case {
        std::string what;
        MirrorFiles mirror;
        std::string error;
        // The folders in place afterwards, and the last one asked for.
        std::vector<std::string> present;
        std::string last_asked;
        bool cancel = false;
    };
    MirrorFiles without_13 = every_version_on_mirror();
    std::erase_if(without_13,
                  [](const auto& file) { return file.first.find("/13.") != std::string::npos; });
    const Case cases[] = {
        {"an image the mirror cannot send",
         with(every_version_on_mirror(), dmg_15, {500, "busy"}),
         "The disk image for iOS 15.0 could not be downloaded: The disk image mirror answered 500 "
         "for DeveloperDiskImage.dmg." +
             kept,
         {"12.0", "13.0", "14.0", "14.4"},
         "15.0"},
        {"a major version the mirror lacks",
         without_13,
         "The disk image for iOS 13.0 could not be downloaded: The disk image mirror has no "
         "developer disk image for iOS 13.0." +
             kept,
         {"12.0"},
         "13.0"},
        {"no images from 17 on",
         [] {
             MirrorFiles files = every_version_on_mirror();
             std::erase_if(files, [](const auto& file) {
                 return file.first.find("/Personalized") != std::string::npos;
             });
             return files;
         }(),
         "The disk image for iOS 17 and later could not be downloaded: The disk image mirror has "
         "no personalized developer disk image.",
         {},
         ""},
        {"cancelled on its way",
         every_version_on_mirror(),
         "The download was cancelled.",
         {"12.0", "13.0", "14.0", "14.4"},
         "15.0",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        FakeService mirror([&, script = serving(c.mirror)](const std::string& target) {
            if (c.cancel && target == dmg_15)
                return Scripted{.status = 200, .body = DMG, .stall_after = 70000};
            return script(target);
        });
        HttpClient client(io.get_executor(), {.phase_limit = c.cancel ? std::chrono::hours(1)
                                                                      : std::chrono::seconds(5)});
        ImageDownload download(client, mirror.url() + "/ddi", folder, test_options());
        const auto out = start(download, "all");
        asio::steady_timer watch(io);
        if (c.cancel)
            cancel_once_under_way(io, watch, download, folder / "15.0/DeveloperDiskImage.dmg.part");
        run();
        EXPECT_EQ(out->present, std::nullopt);
        EXPECT_EQ(out->error, c.error);

        std::map<std::string, std::string> expected;
        if (!c.present.empty()) {
            expected["Personalized/Image.dmg"] = summary(IMAGE);
            expected["Cryptex/Image.dmg"] = summary(CRYPTEX_IMAGE);
        }
        for (const std::string& kept_folder : c.present)
            expected[kept_folder + "/DeveloperDiskImage.dmg"] = summary(DMG);
        std::map<std::string, std::string> files = listing();
        std::erase_if(files, [](const auto& entry) {
            return entry.second == "<dir>" || !entry.first.ends_with(".dmg");
        });
        EXPECT_EQ(files, expected);
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        const std::vector<std::string> folders = folders_asked(mirror);
        EXPECT_EQ(folders.empty() ? "" : folders.back(), c.last_asked) << "nothing after it";
    }
}
