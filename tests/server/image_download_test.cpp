// The disk image download against fake mirrors on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <unistd.h>

#include <openssl/sha.h>
#include <plist/plist.h>
#include <boost/asio.hpp>

#include "backend/device/plist_tools.hpp"
#include "backend/server/http_client.hpp"
#include "backend/server/image_download.hpp"
#include "fake_service.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using wandrel::server::DownloadError;
using wandrel::server::DownloadProgress;
using wandrel::server::HttpClient;
using wandrel::server::HttpClientOptions;
using wandrel::server::ImageDownload;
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

// A BuildManifest.plist whose build identities list these digests for the
// image and its trust cache; an empty pair is an identity without them.
std::string manifest_listing(const std::vector<std::pair<std::string, std::string>>& identities) {
    auto component = [](const std::string& digest, const char* path) {
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "Digest", plist_new_data(digest.data(), digest.size()));
        plist_t info = plist_new_dict();
        plist_dict_set_item(info, "Path", plist_new_string(path));
        plist_dict_set_item(entry, "Info", info);
        return entry;
    };
    plist_t list = plist_new_array();
    for (const auto& [image, trust_cache] : identities) {
        plist_t identity = plist_new_dict();
        if (!image.empty()) {
            plist_t manifest = plist_new_dict();
            plist_dict_set_item(manifest, "PersonalizedDMG", component(image, "022-1-1.dmg"));
            plist_dict_set_item(manifest, "LoadableTrustCache",
                                component(trust_cache, "Firmware/022-1-1.dmg.trustcache"));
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
// Older phones' identities carry SHA-1 digests; the one that matches comes after.
const std::string MANIFEST = manifest_listing(
    {{std::string(20, 'a'), std::string(20, 'b')}, {"", ""}, {sha384(IMAGE), sha384(TRUST_CACHE)}});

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

    // One fetch on a loop of the test's own, run to its end.
    Outcome fetch(const std::string& mirror_url, const std::string& version,
                  HttpClientOptions options = {}) {
        HttpClient client(io.get_executor(), options);
        ImageDownload download(client, mirror_url, folder);
        Outcome out;
        asio::co_spawn(
            io,
            download.fetch(version, [&](const DownloadProgress& p) { out.reports.push_back(p); }),
            [&](std::exception_ptr failure, std::string present) {
                if (!failure) {
                    out.present = present;
                    return;
                }
                try {
                    std::rethrow_exception(failure);
                } catch (const DownloadError& e) {
                    out.error = e.what();
                }
            });
        io.restart();
        io.run();
        return out;
    }

    void put(const std::string& path, const std::string& bytes) {
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << bytes;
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
         personalized_on_mirror(),
         "the personalized developer disk image",
         {{"Personalized/BuildManifest.plist", MANIFEST},
          {"Personalized/Image.dmg", IMAGE},
          {"Personalized/Image.dmg.trustcache", TRUST_CACHE}},
         {"/ddi/" + personalized + "BuildManifest.plist",
          "/ddi/" + personalized + "Image.dmg.trustcache", "/ddi/" + personalized + "Image.dmg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        fs::remove_all(folder);
        // What a run that was stopped left behind goes.
        put("16.7/DeveloperDiskImage.dmg.part", "stale");
        put("Personalized/Image.dmg.part", "stale");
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
            const std::string name = fs::path(path).filename().string();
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
         personalized_on_mirror(manifest_listing(
             {{sha384(IMAGE), sha384("other")}, {sha384("other"), sha384(TRUST_CACHE)}})),
         "The personalized disk image from the mirror does not match its BuildManifest.plist; it "
         "was not kept."},
        {"17.4", personalized_on_mirror("<html>not a manifest</html>"),
         "The BuildManifest.plist from the disk image mirror could not be read."},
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
        const std::map<std::string, std::string> old = {
            {"16.2", "<dir>"},
            {"16.2/DeveloperDiskImage.dmg", "old image"},
            {"16.2/DeveloperDiskImage.dmg.signature", "old signature"},
            {"Personalized", "<dir>"},
            {"Personalized/BuildManifest.plist", "old manifest"},
            {"Personalized/Image.dmg", "old image"},
            {"Personalized/Image.dmg.trustcache", "old trust cache"},
        };
        for (const auto& [path, bytes] : old)
            if (bytes != "<dir>")
                put(path, bytes);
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

}  // namespace
