// The iOS 17.4+ opening end to end through the real library: a fake
// usbmuxd hands the CoreDeviceProxy connection to a fake proxy whose far
// side is a TUN device; the phone's service discovery and instruments are
// kernel TCP servers behind it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <tuple>

#include <openssl/evp.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/log.hpp"
#include "backend/device/bridge.hpp"
#include "backend/device/core_device/cryptexd.hpp"
#include "backend/device/core_device/instruments.hpp"
#include "backend/device/diagnostics.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/imobiledevice/imobiledevice_library.hpp"
#include "backend/device/setup_check.hpp"
#include "backend/device/wire/plist_tools.hpp"
#include "backend/server/outside/apple_signing.hpp"
#include "tests/common/test_pki.hpp"
#include "tests/device/fake_phone_services.hpp"
#include "tests/device/fake_signing.hpp"
#include "tests/device/fake_usbmuxd.hpp"
#include "tests/device/private_network.hpp"
#include "tests/server/fake_service.hpp"
#include "tests/support/manual_sleeps.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wandrel::device;
using namespace wandrel::testing;

// The two ends of the tunnel, in one /64 as the netmask in the proxy's answer says. The fakes
// listen on PHONE; OURS is the address the proxy hands to the client.
constexpr const char* PHONE = "fd7a:1b2c:3d4e::1";
constexpr const char* OURS = "fd7a:1b2c:3d4e::2";
constexpr std::uint16_t DISCOVERY_PORT = 58783;
constexpr const char* SERIAL = "00008110-000A1B2C3D4E001E";

// The request rules Xcode's trust cache carries: production and security
// mode follow the phone's; a demotion rule never applies.
plist_t trust_cache_rules() {
    // The caller owns the returned array; here it goes straight into the component's Info
    // dictionary, which then frees it.
    plist_t rules = plist_new_array();
    // Adds one rule. The nodes in `conditions` pass to the rule's dictionary, so each call needs
    // freshly made ones.
    auto rule = [&](std::vector<std::pair<const char*, plist_t>> conditions, const char* action,
                    bool value) {
        plist_t r = plist_new_dict();
        plist_t c = plist_new_dict();
        for (auto& [key, node] : conditions)
            plist_dict_set_item(c, key, node);
        plist_dict_set_item(c, "ApRequiresImage4", plist_new_bool(1));
        plist_t a = plist_new_dict();
        plist_dict_set_item(a, action, plist_new_bool(value));
        plist_dict_set_item(r, "Actions", a);
        plist_dict_set_item(r, "Conditions", c);
        plist_array_append_item(rules, r);
    };
    rule({{"ApCurrentProductionMode", plist_new_bool(0)}}, "EPRO", false);
    rule({{"ApCurrentProductionMode", plist_new_bool(1)}}, "EPRO", true);
    // Shares its first condition with the rule before it but sets the opposite value. Code that
    // looked at that condition alone, taking the rules in order, would end with EPRO false.
    rule({{"ApCurrentProductionMode", plist_new_bool(1)},
          {"ApDemotionPolicyOverride", plist_new_string("Demote")},
          {"ApInRomDFU", plist_new_bool(1)}},
         "EPRO", false);
    rule({{"ApRawSecurityMode", plist_new_bool(0)}}, "ESEC", false);
    rule({{"ApRawSecurityMode", plist_new_bool(1)}}, "ESEC", true);
    return rules;
}

// A build manifest with an identity for another phone first, then ours.
void write_personalized_image(const fs::path& folder) {
    fs::create_directories(folder);
    // Builds one identity and hands it over unattached; the identities array takes ownership when
    // it is appended. The two identities differ only in their board.
    auto identity = [](const char* board) {
        plist_t id = plist_new_dict();
        plist_dict_set_item(id, "ApBoardID", plist_new_string(board));
        plist_dict_set_item(id, "ApChipID", plist_new_string("0x8110"));
        plist_t manifest = plist_new_dict();
        auto component = [&](const char* name, const char* path, bool trusted, bool digest) {
            plist_t entry = plist_new_dict();
            // The digest is the first four bytes of the component's name, so PersonalizedDMG gets
            // "Pers", which the mount test looks for in the signing request. Without `digest` the
            // key is left out entirely, not set to empty.
            if (digest)
                plist_dict_set_item(entry, "Digest", plist_new_data(name, 4));
            plist_dict_set_item(entry, "Trusted", plist_new_bool(trusted));
            plist_t info = plist_new_dict();
            plist_dict_set_item(info, "Path", plist_new_string(path));
            if (std::string(name) == "LoadableTrustCache")
                plist_dict_set_item(info, "RestoreRequestRules", trust_cache_rules());
            plist_dict_set_item(entry, "Info", info);
            plist_dict_set_item(manifest, name, entry);
            // The manifest already owns the entry; the pointer is returned only so that the caller
            // can add to it, as is done with the image's Name, and must not be freed.
            return entry;
        };
        plist_dict_set_item(component("PersonalizedDMG", "Restore/Image.dmg", true, true), "Name",
                            plist_new_string("DeveloperDiskImage"));
        component("LoadableTrustCache", "Restore/Image.dmg.trustcache", true, true);
        // Trusted but without a digest: the request has to carry it with an empty one. No file is
        // written for its path, so the mount must not need it.
        component("Cryptex1,Extra", "Restore/extra", true, false);
        // The reverse case: it has a digest but is not trusted, so it has to stay out of the
        // signing request.
        component("Unsigned", "Restore/notes.txt", false, true);
        plist_dict_set_item(id, "Manifest", manifest);
        return id;
    };
    Plist manifest(plist_new_dict());
    plist_t identities = plist_new_array();
    // The board that doesn't match comes first, so code that simply takes the first identity would
    // ask for a ticket for 0x0E instead of the phone's 0x0C.
    plist_array_append_item(identities, identity("0x0E"));
    plist_array_append_item(identities, identity("0x0C"));
    plist_dict_set_item(manifest.get(), "BuildIdentities", identities);
    // Each stream is a temporary, closed at the end of its statement, so the files are complete on
    // disk before the phone or the library is started.
    std::ofstream(folder / "BuildManifest.plist", std::ios::binary) << plist_xml(manifest.get());
    fs::create_directories(folder / "Restore");
    std::ofstream(folder / "Restore/Image.dmg", std::ios::binary) << "the developer disk image";
    std::ofstream(folder / "Restore/Image.dmg.trustcache", std::ios::binary) << "trust cache";
}

// The cryptex variant: a manifest whose cryptex identity names the four
// files (the image not personalized), beside an identity of another kind.
// Its values are those of the published images; `chip_family` may differ.
void write_cryptex_image(const fs::path& folder, const std::string& image,
                         const char* chip_family = "0xFF10") {
    fs::create_directories(folder);
    // Nodes are built from the inside out: each dictionary owns what is set into it, and `root` at
    // the end frees the whole tree.
    plist_t cryptex = plist_new_dict();
    plist_t info = plist_new_dict();
    plist_dict_set_item(info, "Variant",
                        plist_new_string("iOS Customer Developer Disk Image Cryptex"));
    plist_dict_set_item(cryptex, "Info", info);
    plist_dict_set_item(cryptex, "Cryptex1,ChipID", plist_new_string(chip_family));
    plist_dict_set_item(cryptex, "Cryptex1,Type", plist_new_uint(3));
    plist_dict_set_item(cryptex, "Cryptex1,SubType", plist_new_uint(2));
    plist_dict_set_item(cryptex, "Cryptex1,ProductClass", plist_new_string("0xF2"));
    plist_dict_set_item(cryptex, "Cryptex1,UseProductClass", plist_new_bool(1));
    plist_dict_set_item(cryptex, "Cryptex1,NonceDomain", plist_new_uint(4));
    plist_dict_set_item(cryptex, "Cryptex1,Version", plist_new_string("27.0.0"));
    plist_dict_set_item(cryptex, "Cryptex1,PreauthorizationVersion", plist_new_string("27.0.0"));
    plist_t manifest = plist_new_dict();
    for (const auto& [key, path, personalized] :
         {std::tuple{"Cryptex1,GenericDmg", "Image.dmg", false},
          std::tuple{"Cryptex1,GenericTrustCache", "Image.dmg.trustcache", true},
          std::tuple{"Cryptex1,CryptexInfoPlist", "Image.dmg.cryptex_info", true},
          std::tuple{"Cryptex1,GenericVolume", "Image.dmg.root_hash", true}}) {
        plist_t entry = plist_new_dict();
        // Skips the nine characters of "Cryptex1," and takes four bytes of what follows: "Gene"
        // for the three Generic components, "Cryp" for CryptexInfoPlist. The digests are therefore
        // not unique.
        plist_dict_set_item(entry, "Digest", plist_new_data(key + 9, 4));
        plist_t entry_info = plist_new_dict();
        plist_dict_set_item(entry_info, "Path", plist_new_string(path));
        plist_dict_set_item(entry_info, "Personalize", plist_new_bool(personalized));
        plist_dict_set_item(entry, "Info", entry_info);
        plist_dict_set_item(manifest, key, entry);
    }
    plist_dict_set_item(cryptex, "Manifest", manifest);
    plist_t other = plist_new_dict();
    plist_t other_info = plist_new_dict();
    plist_dict_set_item(other_info, "Variant", plist_new_string("Customer iOS Developer PDI"));
    plist_dict_set_item(other, "Info", other_info);
    Plist root(plist_new_dict());
    plist_t identities = plist_new_array();
    // The identity of the other kind goes first and has no Manifest, so the cryptex one must be
    // found by its Variant, not by its place.
    plist_array_append_item(identities, other);
    plist_array_append_item(identities, cryptex);
    plist_dict_set_item(root.get(), "BuildIdentities", identities);
    std::ofstream(folder / "BuildManifest.plist", std::ios::binary) << plist_xml(root.get());
    std::ofstream(folder / "Image.dmg", std::ios::binary) << image;
    std::ofstream(folder / "Image.dmg.trustcache", std::ios::binary) << "cryptex trust cache";
    std::ofstream(folder / "Image.dmg.cryptex_info", std::ios::binary) << "cryptex info";
    std::ofstream(folder / "Image.dmg.root_hash", std::ios::binary) << "root hash";
}

// An image larger than the phone's flow-control window and frame size.
std::string big_image() {
    // Stops at the first line that reaches 204800 bytes. The running number makes each line
    // different, so a block lost, repeated or moved on the way shows when the installed image is
    // compared with this one. The tests that cut the install at byte 100000 and 150000 rely on the
    // image being longer than that.
    std::string image;
    for (int i = 0; image.size() < 200 * 1024; ++i)
        image += "cryptex image block " + std::to_string(i) + "\n";
    return image;
}

// How the phone's side misbehaves, when it does.
struct Quirks {
    // The defaults make a well-behaved phone, so a test names only the fault it is about. Each
    // field is read once, in start_phone; changing one later has no effect.
    bool refuse_tunnel = false;
    bool discovery_hangs_up = false;
    bool refuse_channels = false;
    bool instruments_unlisted = false;   // even with the image mounted
    bool instruments_end_first = false;  // see FakeInstruments::Options
    bool signing_refuses = false;
    // The cryptex is there before the first connect, as after an earlier install.
    bool cryptex_installed = false;
    bool cryptex_nonce_rolls = false;
    // Where and how cryptexd breaks off an install; unset, installs run to their end.
    std::optional<CryptexdCut> cryptex_cut;
    // After the install the instruments are listed only on a tunnel opened
    // after the one the install ran in.
    bool instruments_on_a_new_tunnel = false;
    // What cryptexd lists in the service discovery (an iOS 18 phone's list);
    // empty: no list.
    std::vector<std::string> cryptexd_features{"CryptexInstall", "Cryptex1", "ReadIdentifiers",
                                               "Cryptex1,UseProductClass"};
};

// Runs the real library and bridge against a whole fake phone. SetUp fills `phone_` with a phone
// that connects without trouble, the test changes it, and start_phone builds the fakes, the
// library and the bridge from it; before that call `bridge_` is empty. The bridge runs on `io_`,
// which moves only while a test drives it through run or run_until. Tests that go through several
// cases call TearDown and SetUp themselves between them.
class ModernOpening : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running, but gtest still calls TearDown, which is why
    // that checks what was really set up.
    void SetUp() override {
        if (!private_network_refusal().empty())
            GTEST_SKIP() << private_network_refusal();
        tun_ = open_tun("wtun0", PHONE);
        ::setenv("USBMUXD_SOCKET_ADDRESS", usbmuxd_.address().c_str(), 1);
        // Starts from a fresh phone each time, since SetUp is also called between the cases of one
        // test and the last case's changes must not carry over.
        phone_ = FakePhone{};
        // The process id keeps test processes running side by side out of each other's images and
        // host-id.
        images_ = fs::temp_directory_path() / ("wandrel-modern-" + std::to_string(::getpid()));
        fs::create_directories(images_);
        phone_.serial = SERIAL;
        phone_.ios = "17.4.1";
        phone_.core_device_proxy = true;
        // With an image already mounted, a test that isn't about images needs no image files and
        // no signing server.
        phone_.image_mounted = true;
        // The pair record carries the host identity that the proxy is told to expect from its
        // client in start_phone. A test that clears these is a computer the phone was never paired
        // with.
        phone_.host_certificate = host_.server_cert_pem;
        phone_.host_private_key = host_.server_key_pem;
    }

    // Starts the phone's side; tests change `phone_` first.
    void start_phone(Quirks quirks = {}) {
        // Set on every start, so a refusal asked for by one case is taken back by the next.
        signing_.refuse_all(quirks.signing_refuses);
        usbmuxd_.set_phones({phone_});
        instruments_ = std::make_unique<FakeInstruments>(
            PHONE, journal_,
            FakeInstruments::Options{.refuse_channels = quirks.refuse_channels,
                                     .ends_first_connection = quirks.instruments_end_first});
        cryptexd_ = std::make_unique<FakeCryptexd>(
            PHONE, journal_, CryptexChip{.chip = phone_.chip_id, .board = phone_.board_id});
        cryptexd_->set_installed(quirks.cryptex_installed);
        cryptexd_->set_rolls_nonce(quirks.cryptex_nonce_rolls);
        cryptexd_->cut_installs_at(quirks.cryptex_cut);
        install_tunnel_ = 0;
        // Notes how many tunnels had been opened when the install ran. The image check further
        // down compares against it to tell the install's own tunnel from a later one.
        cryptexd_->on_install([this] { install_tunnel_ = proxy_->tunnels(); });
        std::map<std::string, std::uint16_t> services{
            {"com.apple.mobile.lockdown.remote.trusted", 1}, {CRYPTEXD_SERVICE, cryptexd_->port()}};
        // Only the listing is left out: the fake instruments still run and listen, so a connect
        // fails because discovery doesn't name them, not because nobody answers.
        if (!quirks.instruments_unlisted)
            services[INSTRUMENTS_SERVICE] = instruments_->port();
        std::map<std::string, std::vector<std::string>> features;
        // No entry at all for an empty list, which is a different thing from an entry with no
        // features: the client then has nothing to judge by.
        if (!quirks.cryptexd_features.empty())
            features[CRYPTEXD_SERVICE] = quirks.cryptexd_features;
        discovery_ = std::make_unique<FakeDiscovery>(
            PHONE, DISCOVERY_PORT, std::move(services), journal_,
            FakeDiscovery::Options{.image_mounted =
                                       [this, new_tunnel = quirks.instruments_on_a_new_tunnel] {
                                           // With an install in the first tunnel, install_tunnel_
                                           // is 1 and the image stays hidden while the count is 1;
                                           // a second tunnel makes it 2 and the check below
                                           // decides. Before any install install_tunnel_ is 0,
                                           // which an open tunnel's count never equals.
                                           if (new_tunnel && proxy_->tunnels() == install_tunnel_)
                                               return false;
                                           // Either route makes the image present: the image
                                           // mounter's or cryptexd's.
                                           return usbmuxd_.image_mounted(SERIAL) ||
                                                  cryptexd_->installed();
                                       },
                                   .hang_up = quirks.discovery_hangs_up,
                                   .features = std::move(features)});
        // The two identities are the two ends: the proxy shows `device_` and accepts only a client
        // that shows `host_`. The answer's addresses and port have to agree with where the fakes
        // above listen, or the client would find nothing behind the tunnel.
        FakeCoreDeviceProxy::Setup setup{.tun_fd = tun_,
                                         .server_certificate = device_.server_cert_pem,
                                         .server_key = device_.server_key_pem,
                                         .expected_client_certificate = host_.server_cert_pem,
                                         .answer = {.address = OURS,
                                                    .netmask = "ffff:ffff:ffff:ffff::",
                                                    .mtu = 16000,
                                                    .server_address = PHONE,
                                                    .rsd_port = DISCOVERY_PORT},
                                         .refuse_handshake = quirks.refuse_tunnel};
        // A connection still being served keeps its proxy, even when a test
        // starts the phone's side again.
        proxy_ = std::make_shared<FakeCoreDeviceProxy>(setup, journal_);
        usbmuxd_.set_core_device_proxy(
            [proxy = proxy_](int fd, const FakePhone&) { proxy->serve(fd); });
        // The library reads its images from the test's own folder, asks the fake signing server,
        // and keeps this computer's UUID in host-id there, so a run touches none of the user's own
        // files.
        library_ = make_imobiledevice_library(images_, signing_.url(), images_ / "host-id",
                                              wandrel::server::signing_post(http_));
        bridge_.emplace(io_.get_executor(), library_);
    }

    // The fake usbmuxd's connections use the journal and the proxy: they end
    // before those go.
    ~ModernOpening() override { usbmuxd_.stop(); }

    // Undoes start_phone from the client inwards: first the bridge and the library, then the
    // tunnel, then the servers behind it, and the TUN descriptor after the proxy that was given
    // it. Also called by hand between cases, so each step has to work when only part was started.
    void TearDown() override {
        bridge_.reset();
        library_.reset();
        // A loop that stopped or ran out of work does nothing until it is restarted, and the
        // library's last handlers would stay queued.
        io_.restart();
        io_.run_for(100ms);  // lets the library's last work finish
        if (proxy_)
            proxy_->cut();
        instruments_.reset();
        cryptexd_.reset();
        discovery_.reset();
        // The callback holds its own reference to the proxy; clearing it lets go of that one.
        usbmuxd_.set_core_device_proxy(nullptr);
        if (tun_ >= 0)
            close(tun_);
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(images_, ec);
    }

    // Drives `io_` on the test's thread until the task ends; what the task throws comes out here.
    // Between two calls the bridge stands still, so a test may change the fakes in the gap without
    // racing it.
    template <typename T>
    T run(asio::awaitable<T> task) {
        return run_to_completion(io_, std::move(task));
    }

    // Runs the loop until the phone, its connection opened again, has been
    // sent `position` a second time, and the bridge says why.
    bool told_again(const std::string& position);

    // Gives the failure's text, or "(connected)", which none of the expected texts occur in. A
    // connect that wrongly succeeds therefore fails the caller's search and shows up readably in
    // its message.
    std::string connect_failure() {
        try {
            run(bridge_->connect(std::string(SERIAL)));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(connected)";
    }

    // The calls the instruments saw, without the acknowledgements (whose
    // place among the calls depends on timing).
    std::vector<std::string> calls() {
        // Whole lines here, with the channel number and the arguments, so tests can compare the
        // exact positions sent.
        std::vector<std::string> out;
        for (const auto& line : journal_.lines())
            if (line.starts_with("dtx ") && !line.starts_with("dtx answered"))
                out.push_back(line);
        return out;
    }

    FakeSigningServer signing_;
    TestPki host_ = make_test_pki("host");
    TestPki device_ = make_test_pki("phone");
    FakeUsbmuxd usbmuxd_;
    FakePhone phone_;
    Journal journal_;
    int tun_ = -1;
    fs::path images_;
    std::unique_ptr<FakeInstruments> instruments_;
    std::unique_ptr<FakeCryptexd> cryptexd_;
    std::unique_ptr<FakeDiscovery> discovery_;
    std::shared_ptr<FakeCoreDeviceProxy> proxy_;
    // The number of tunnels at the last install, or 0 when none has run since start_phone.
    std::atomic<int> install_tunnel_{0};
    // Must stand before `http_`, `library_` and `bridge_`: the first takes its executor while
    // being constructed, and all three are destroyed before the loop they use.
    asio::io_context io_;
    wandrel::server::HttpClient http_{io_.get_executor()};
    std::shared_ptr<DeviceLibrary> library_;
    std::optional<Bridge> bridge_;
};

// A journal line gives the channel, the call and its arguments. The request goes out on channel 0
// and asks for channel 1, which is why the position calls in the tests begin with "dtx 1".
const std::string LOCATION_CHANNEL =
    R"(dtx 0 _requestChannelWithCode:identifier: 1 "com.apple.instruments.server.services.LocationSimulation")";
const std::string CAPABILITIES =
    R"(dtx 0 _notifyOfPublishedCapabilities: {"com.apple.private.DTXBlockCompression":0,"com.apple.private.DTXConnection":1})";

// Follows a session from connect to disconnect and checks the order on the wire. The first five
// journal lines fix the opening: the tunnel, then discovery, then the instruments. The call list
// then fixes what the phone was told, down to the channel being cancelled.
TEST_F(ModernOpening, ConnectsSetsClearsAndClosesInOrder) {
    start_phone();
    const DeviceInfo info = run(bridge_->connect(std::string(SERIAL)));
    EXPECT_EQ(info.ios, "17.4.1");
    EXPECT_EQ(bridge_->status_text(), "connected");
    run(bridge_->set_location(48.8584, 2.2945));
    run(bridge_->set_location(-33.8568, 151.2153));
    run(bridge_->clear_location());
    run(bridge_->disconnect());
    EXPECT_EQ(bridge_->status_text(), "idle");
    // The fakes notice the closing in their own time, after disconnect has returned, so these wait
    // instead of reading the journal at once.
    EXPECT_TRUE(journal_.wait_for("instruments closed"));
    EXPECT_TRUE(journal_.wait_for("discovery closed"));
    EXPECT_TRUE(journal_.wait_for("tunnel closed"));

    // The opening steps in order (the ping's answer may come at any time).
    std::vector<std::string> lines;
    // The ping's answer would shift the lines after it by one, and the checks below go by index.
    for (const auto& line : journal_.lines())
        if (line != "discovery ping answered")
            lines.push_back(line);
    // An assert, not an expectation: the lines are indexed up to 4 next.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], R"(tunnel handshake {"type":"clientHandshakeRequest","mtu":16000})");
    // The phone's settings are acknowledged before any stream is opened.
    EXPECT_EQ(lines[1], "discovery settings acknowledged");
    EXPECT_EQ(lines[2], "discovery opening in order");
    // This computer introduces itself with the UUID it keeps across runs.
    std::string kept;
    // Read back from the file the library was given, so the check covers both that the UUID was
    // written and that the same one was sent.
    std::getline(std::ifstream(images_ / "host-id"), kept);
    EXPECT_EQ(lines[3], "discovery client Handshake " + kept);
    EXPECT_EQ(lines[4], "instruments connected");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           CAPABILITIES,
                           LOCATION_CHANNEL,
                           "dtx 1 simulateLocationWithLatitude:longitude: 48.8584 2.2945",
                           "dtx 1 simulateLocationWithLatitude:longitude: -33.8568 151.2153",
                           "dtx 1 stopLocationSimulation",  // restore
                           "dtx 1 stopLocationSimulation",  // disconnect clears again
                           "dtx 0 _channelCanceled: 1",
                       }));
    // The phone's own call that wanted an answer got one, and so did its ping.
    EXPECT_TRUE(journal_.wait_for("dtx answered 1"));
    EXPECT_TRUE(journal_.wait_for("discovery ping answered"));
}

// Runs the loop until `reached` holds (or a generous bound passes, which is
// a failure of the caller's expectation).
template <typename Pred>
bool run_until(asio::io_context& io, Pred reached) {
    // Measured on the steady clock, so a change of the system's time can neither cut the wait
    // short nor stretch it.
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (!reached() && std::chrono::steady_clock::now() < bound) {
        // Needed on every turn: once the loop has run out of work it counts as stopped, and
        // run_one_for would return without running what was queued since.
        io.restart();
        // Runs at most one handler, and waits no more than 50 ms for it. The predicate may turn on
        // something that happens outside this loop, such as a journal line written by a fake, so
        // it has to be looked at again even when no handler comes.
        io.run_one_for(50ms);
    }
    // Asked once more, so a condition met during the last slice still counts.
    return reached();
}

// The first of the two sends is the test's own set_location, the second comes from the reopening.
// The count has to be exactly 2, so it must start from a journal where the position was sent once.
// The notice is waited for too, because the tests read it or the status right afterwards.
bool ModernOpening::told_again(const std::string& position) {
    return run_until(io_, [&] {
        const auto seen = calls();
        return bridge_->notice() && std::count(seen.begin(), seen.end(), position) == 2;
    });
}

// The phone ends the tunnel mid-route with its cable still in, as iOS 26.5
// was seen to do a few seconds after opening one: the tunnel says so, the
// session is opened again, the phone is given its position again, and the
// diagnostic report shows the phone closing it.
TEST_F(ModernOpening, ThePhoneEndingTheTunnelIsOpenedAgainAndKeepsItsPosition) {
    start_phone();
    // Takes the pause between tries out, so the reopening goes as fast as the loop runs.
    bridge_->set_reopen_pause([]() -> asio::awaitable<void> { co_return; });
    // No re-send comes to find the tunnel gone: the tunnel has to say so.
    ManualSleeps never{io_.get_executor()};
    // The hold waits on a sleep that nobody here ends. The position can then reach the phone a
    // second time only through a reopened session, never through the regular re-send.
    bridge_->set_hold_sleep([&] { return never.sleep(); });
    std::vector<std::string> statuses;
    // The callback may come for other changes as well; only a status different from the last one
    // is kept, so the list shows the transitions.
    bridge_->on_change([&] {
        if (statuses.empty() || statuses.back() != bridge_->status_text())
            statuses.emplace_back(bridge_->status_text());
    });
    run(bridge_->connect(std::string(SERIAL)));
    run(bridge_->set_location(48.8584, 2.2945));
    const std::string position = "dtx 1 simulateLocationWithLatitude:longitude: 48.8584 2.2945";
    // The phone must have the first position before the cut; otherwise it could be lost with the
    // tunnel and the count would never reach 2.
    ASSERT_TRUE(journal_.wait_for(position));
    // Drops the statuses of the first connect, so that the list below holds only what followed the
    // cut.
    statuses.clear();
    testing::internal::CaptureStderr();
    proxy_->cut();
    EXPECT_TRUE(told_again(position)) << bridge_->status_text();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bridge_->status_text(), "connected");
    EXPECT_EQ(statuses, (std::vector<std::string>{"reconnecting", "connected"}));
    EXPECT_EQ(bridge_->notice(),
              "The phone closed its connection; reconnected to it and sent its last position "
              "again.");
    const auto seen = calls();
    // A stop between the two positions would mean the phone had jumped back to where it really is
    // while the session was being reopened.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "dtx 1 stopLocationSimulation"), 0)
        << "the phone was not given its real position back";
    const auto lines = journal_.lines();
    // One handshake from the connect and one from the reopening: the first try was enough.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("tunnel handshake"); }),
              2);
    EXPECT_NE(logged.find("the phone ended the connection"), std::string::npos) << logged;

    const nlohmann::ordered_json report = run(diagnostic_report(*library_, *bridge_, "1.2.3"));
    std::vector<nlohmann::ordered_json> tunnels, instruments;
    for (const auto& entry : report["connections"]["entries"]) {
        EXPECT_EQ(entry["udid"], secret_hash(SERIAL));
        if (entry["what"] == "tunnel")
            tunnels.push_back(entry);
        if (entry["what"] == "instruments")
            instruments.push_back(entry);
    }
    ASSERT_GE(tunnels.size(), 2u) << report.dump(2);
    ASSERT_GE(instruments.size(), 2u) << report.dump(2);
    for (const auto* kind : {&tunnels, &instruments}) {
        // Counted from the back, whatever the log held before: the last entry is the connection
        // now open, the one before it the one that was cut. The instruments are checked alongside
        // the tunnel because they went down with it.
        const auto& dropped = (*kind)[kind->size() - 2];
        const auto& now_open = kind->back();
        EXPECT_EQ(dropped["closed_by"], "phone") << dropped.dump();
        EXPECT_TRUE(dropped["closed"].is_string());
        EXPECT_TRUE(now_open["closed"].is_null());
    }
    // Ends the session while `never`, which the hold sleeps on, still exists.
    run(bridge_->disconnect());
}

// The phone may end only the instruments connection (or the tunnel's
// keepalive finds it broken): that too is seen at once, not at a re-send.
TEST_F(ModernOpening, ThePhoneEndingItsInstrumentsIsOpenedAgainAndKeepsItsPosition) {
    // Only the first instruments connection is ended by the fake; the one made by the reopening
    // stays, so the session can settle.
    start_phone({.instruments_end_first = true});
    bridge_->set_reopen_pause([]() -> asio::awaitable<void> { co_return; });
    ManualSleeps never{io_.get_executor()};
    bridge_->set_hold_sleep([&] { return never.sleep(); });
    run(bridge_->connect(std::string(SERIAL)));
    run(bridge_->set_location(48.8584, 2.2945));
    const std::string position = "dtx 1 simulateLocationWithLatitude:longitude: 48.8584 2.2945";
    // The log is captured only to keep the expected warnings out of the test's output; it isn't
    // looked at.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(told_again(position)) << bridge_->status_text();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(journal_.wait_for("instruments ended the connection"));
    EXPECT_EQ(bridge_->status_text(), "connected");
    const auto seen = calls();
    // As with a lost tunnel, the phone must not be sent back to its real position on the way.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "dtx 1 stopLocationSimulation"), 0);

    const nlohmann::ordered_json report = run(diagnostic_report(*library_, *bridge_, "1.2.3"));
    std::vector<nlohmann::ordered_json> instruments;
    for (const auto& entry : report["connections"]["entries"])
        if (entry["what"] == "instruments")
            instruments.push_back(entry);
    ASSERT_GE(instruments.size(), 2u) << report.dump(2);
    const auto& dropped = instruments[instruments.size() - 2];
    EXPECT_EQ(dropped["closed_by"], "phone") << dropped.dump();
    // The reason names the instruments connection, which sets this case apart from the tunnel
    // itself being closed.
    EXPECT_EQ(dropped["why"], "the phone ended the instruments connection") << dropped.dump();
    run(bridge_->disconnect());
}

// A phone that ends the tunnel and refuses every new one is lost after the
// tries, as a pulled cable is.
TEST_F(ModernOpening, ThePhoneClosingTheTunnelMidRouteIsALostConnection) {
    start_phone();
    bridge_->set_reopen_pause([]() -> asio::awaitable<void> { co_return; });
    ManualSleeps never{io_.get_executor()};
    bridge_->set_hold_sleep([&] { return never.sleep(); });
    run(bridge_->connect(std::string(SERIAL)));
    run(bridge_->set_location(48.8584, 2.2945));
    // Set before the cut, so that the very first try to reopen already meets the refusal.
    proxy_->refuse_from_now(true);
    testing::internal::CaptureStderr();
    proxy_->cut();
    ASSERT_TRUE(journal_.wait_for("tunnel closed"));
    // The loop has to run here: the bridge hears of the cut, uses up its tries and gives up only
    // while it is driven.
    EXPECT_TRUE(run_until(io_, [&] { return bridge_->status_text() == "error"; }));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bridge_->error(),
              "Lost the phone connection: DeviceError: The connection to the phone was lost.");
    EXPECT_EQ(bridge_->session(), nullptr);
    // The handshakes are counted to show that every allowed try was made and none beyond: one from
    // the connect, plus REOPEN_TRIES.
    const auto lines = journal_.lines();
    // Journaled before the phone answers, unlike the refusals.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("tunnel handshake"); }),
              1 + REOPEN_TRIES);
    // The lost session must refuse a new position with an error, not accept it quietly for a phone
    // that won't move.
    try {
        run(bridge_->set_location(48.8585, 2.2946));
        FAIL() << "a position reached a phone that is gone";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Not connected to a phone.");
    }
}

// Goes through ways a connect can fail, from pairing and the lock screen to the mount, the tunnel
// and the instruments. For each it checks three things: the message tells the user the cause, the
// bridge ends in "error" without a session, and a tunnel that was opened is closed again.
TEST_F(ModernOpening, FailuresLeaveNothingOpenAndSayWhy) {
    struct Case {
        const char* name;
        // Changes the phone as usbmuxd shows it, while `quirks` changes the services behind it.
        std::function<void(FakePhone&)> arrange;
        Quirks quirks;
        // Only a part of the message, enough to tell this cause from the others.
        const char* expected_text;
    };
    const Case cases[] = {
        {"tunnel refused", [](FakePhone&) {}, {.refuse_tunnel = true}, "refused the tunnel"},
        {"discovery hangs up",
         [](FakePhone&) {},
         {.discovery_hangs_up = true},
         "service discovery refused the connection"},
        {"instruments unlisted after a mount",
         [](FakePhone&) {},
         {.instruments_unlisted = true},
         "does not list its developer instruments"},
        {"developer mode off",
         [](FakePhone& p) { p.developer_mode = false; },
         {},
         "Developer Mode"},
        {"no pairing certificates",
         [](FakePhone& p) {
             p.host_certificate.clear();
             p.host_private_key.clear();
         },
         {},
         "Trust"},
        {"locked phone",
         [](FakePhone& p) { p.proxy_error = "PasswordProtected"; },
         {},
         "Unlock the iPhone"},
        {"tunnel open elsewhere",
         [](FakePhone& p) { p.proxy_error = "ServiceLimit"; },
         {},
         "A tunnel is already open"},
        {"image refused",
         [](FakePhone& p) {
             p.image_mounted = false;
             p.mount_error = "ImageMountFailed";
         },
         {},
         "refused the developer disk image: ImageMountFailed"},
        {"signing server refuses",
         [](FakePhone& p) { p.image_mounted = false; },
         {.signing_refuses = true},
         "This device isn't eligible for the requested build."},
        {"locked while mounting",
         [](FakePhone& p) {
             p.image_mounted = false;
             p.mount_error = "DeviceLocked";
         },
         {},
         "Unlock the iPhone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before start_phone, which hands usbmuxd a copy of `phone_`.
        c.arrange(phone_);
        // Written for every case, so that those with nothing mounted fail at the step they are
        // about and not because the image files are missing.
        write_personalized_image(images_ / "Personalized");
        start_phone(c.quirks);
        const std::string failure = connect_failure();
        EXPECT_NE(failure.find(c.expected_text), std::string::npos) << failure;
        EXPECT_EQ(bridge_->status_text(), "error");
        EXPECT_EQ(bridge_->session(), nullptr);
        // Whatever was opened is closed again.
        if (!journal_.lines().empty()) {
            // An empty journal means the connect failed before it reached a tunnel, so there would
            // be no closing to wait for.
            EXPECT_TRUE(journal_.wait_for("tunnel closed"));
        }
        // Gives the next case a new phone, image folder and TUN device. The SetUp after the last
        // case is matched by the TearDown gtest calls itself.
        TearDown();
        SetUp();
        // SetUp leaves the journal alone. Without this, the "tunnel closed" of one case would
        // satisfy the wait of the next.
        journal_.clear();
    }
}

TEST_F(ModernOpening, MountsThePersonalizedImageWithATicketFromTheSigningServer) {
    // A first connect: nothing mounted, and no ticket kept from before.
    phone_.image_mounted = false;
    write_personalized_image(images_ / "Personalized");
    start_phone();
    run(bridge_->connect(std::string(SERIAL)));
    EXPECT_EQ(bridge_->status_text(), "connected");

    // The proxy's connection is kept among the mounter's lines to show the order: the tunnel may
    // open only once the image is mounted and the mounter hung up.
    std::vector<std::string> mounter;
    for (const auto& line : usbmuxd_.journal())
        if (line.starts_with("mounter ") || line == "core device proxy connected")
            mounter.push_back(line);
    EXPECT_EQ(mounter, (std::vector<std::string>{
                           "mounter LookupImage Personalized", "mounter CopyDevices",
                           "mounter QueryPersonalizationIdentifiers",
                           "mounter QueryPersonalizationManifest DeveloperDiskImage",
                           "mounter closed",  // the phone hangs up: a new connection
                           "mounter QueryNonce", "mounter ReceiveBytes Personalized",
                           std::string("mounter signature ") + PERSONALIZED_TICKET,
                           "mounter MountImage Personalized", "mounter trust cache trust cache",
                           "mounter Hangup",
                           "core device proxy connected",  // the tunnel after the mount
                       }));
    EXPECT_EQ(usbmuxd_.uploaded_image(SERIAL), "the developer disk image");

    // One request to the signing server, bound to this phone and its nonce,
    // naming the trusted components without their file paths, with the
    // trust cache's rules applied to each.
    const auto requests = signing_.requests();
    // Checked before requests[0] is read; a second request would also mean that a ticket was asked
    // for twice.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/TSS/controller?action=2");
    // Stays null when the body isn't a property list, which the assert on `request` then catches.
    // The wrapper frees the tree on every way out.
    plist_t raw = nullptr;
    plist_from_memory(requests[0].body.data(), static_cast<uint32_t>(requests[0].body.size()),
                      &raw);
    Plist request(raw);
    ASSERT_TRUE(request);
    EXPECT_EQ(plist_bytes(request.get(), "ApNonce"), "nonce-of-the-phone!!");
    // Starts from 0, so a key missing from the request gives a plain mismatch instead of an unset
    // value.
    auto number = [&](const char* key) {
        std::uint64_t v = 0;
        plist_get_uint_val(plist_dict_get_item(request.get(), key), &v);
        return v;
    };
    // 0x0C is the board of the manifest's second identity, so the one for another phone was passed
    // over.
    EXPECT_EQ(number("ApBoardID"), 0x0Cu);
    EXPECT_EQ(number("ApChipID"), 0x8110u);
    EXPECT_EQ(number("ApECID"), 0x1A2B3C4D5Eu);
    EXPECT_EQ(plist_text(request.get(), "@UUID").size(), 36u);
    EXPECT_EQ(plist_text(request.get(), "Ap,ProductType"), "iPhone14,2");
    // Facts about the phone that must not be sent along to the signing server under these names.
    for (const char* not_copied : {"BoardId", "UniqueChipID", "SecurityDomain", "ApOther"})
        EXPECT_EQ(plist_dict_get_item(request.get(), not_copied), nullptr) << not_copied;
    plist_t dmg = plist_dict_get_item(request.get(), "PersonalizedDMG");
    ASSERT_NE(dmg, nullptr);
    // Info holds the file's path and the rules; it serves this side only and has to be stripped.
    EXPECT_EQ(plist_dict_get_item(dmg, "Info"), nullptr);
    EXPECT_EQ(plist_bytes(dmg, "Digest"), "Pers");
    EXPECT_EQ(plist_text(dmg, "Name"), "DeveloperDiskImage");
    plist_t extra = plist_dict_get_item(request.get(), "Cryptex1,Extra");
    ASSERT_NE(extra, nullptr);
    ASSERT_NE(plist_dict_get_item(extra, "Digest"), nullptr) << "an empty digest is filled in";
    EXPECT_EQ(plist_bytes(extra, "Digest"), "");
    // The extra component has no rules of its own, so an EPRO here shows that the trust cache's
    // rules were applied to it too.
    EXPECT_NE(plist_dict_get_item(extra, "EPRO"), nullptr);
    EXPECT_EQ(plist_dict_get_item(request.get(), "Unsigned"), nullptr);
}

// No image files are written, so a client that trusted the lookup alone would try to mount and
// fail; connecting at all proves the device list was asked.
TEST_F(ModernOpening, AnImageOnlyTheDeviceListShowsCountsAsMounted) {
    // Newer iOS answers the lookup with an empty signature; no image files
    // are needed when the mounter's device list shows one.
    phone_.image_mounted = true;
    phone_.lookup_hides_mounted = true;
    start_phone();
    run(bridge_->connect(std::string(SERIAL)));
    EXPECT_EQ(bridge_->status_text(), "connected");
    EXPECT_TRUE(usbmuxd_.uploaded_image(SERIAL).empty());
}

// The phone gives back a ticket it kept from an earlier mount, so the image can be mounted while
// the signing server stays out of it. The journal must show that very ticket being used.
TEST_F(ModernOpening, ATicketThePhoneKeptNeedsNoSigningServer) {
    phone_.image_mounted = false;
    phone_.kept_ticket = "kept-ticket";
    write_personalized_image(images_ / "Personalized");
    start_phone();
    run(bridge_->connect(std::string(SERIAL)));
    EXPECT_TRUE(signing_.requests().empty());
    const auto journal = usbmuxd_.journal();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "mounter signature kept-ticket"),
              journal.end());
}

// The image is looked for before anything is opened to the phone's services, so the failure costs
// no tunnel. The message has to carry the full folder path, since that is where the user must put
// the image.
TEST_F(ModernOpening, AMissingImageNamesItsFolderAndOpensNoTunnel) {
    phone_.image_mounted = false;
    start_phone();
    const std::string failure = connect_failure();
    EXPECT_NE(failure.find((images_ / "Personalized").string()), std::string::npos) << failure;
    EXPECT_EQ(bridge_->status_text(), "error");
    const auto journal = usbmuxd_.journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "core device proxy connected"), 0);
    EXPECT_TRUE(journal_.lines().empty());
}

// The refusal comes late, with the tunnel, discovery and instruments all open, so it checks that a
// connect unwinds them in the right order: what runs inside the tunnel ends first.
TEST_F(ModernOpening, ARefusedLocationChannelLeavesTheInstrumentsThenClosesTheTunnel) {
    start_phone({.refuse_channels = true});
    const std::string failure = connect_failure();
    EXPECT_NE(failure.find("Service unavailable"), std::string::npos) << failure;
    EXPECT_EQ(bridge_->status_text(), "error");
    ASSERT_TRUE(journal_.wait_for("tunnel closed"));
    ASSERT_TRUE(journal_.wait_for("instruments closed"));
    // The instruments connection's end went through the tunnel before the
    // tunnel closed. (Which of the two the phone's services notice first is
    // theirs to race.)
    const auto ends = proxy_->ends_carried();
    EXPECT_NE(std::find(ends.begin(), ends.end(), instruments_->port()), ends.end());
    // The calls stop at the refused request: no position was tried on a channel that never opened.
    EXPECT_EQ(calls(), (std::vector<std::string>{CAPABILITIES, LOCATION_CHANNEL}));
}

// However the phone is known (described when it was plugged in, or not
// followed at all), a connect opens one lockdown session: it mounts the
// image and starts the tunnel's CoreDeviceProxy service.
TEST_F(ModernOpening, AConnectOpensLockdownOnce) {
    for (const bool followed : {true, false}) {
        SCOPED_TRACE(followed ? "followed" : "not followed");
        phone_.image_mounted = false;
        // Keeps the signing server out of this test, which only counts lockdown sessions.
        phone_.kept_ticket = "kept-ticket";
        write_personalized_image(images_ / "Personalized");
        start_phone();
        asio::cancellation_signal stop;
        bool following = false;
        if (followed) {
            // Set before the coroutine starts and cleared by its completion handler. The handler
            // and the stop signal are both locals of this round, so following has to end before
            // the round does.
            following = true;
            asio::co_spawn(io_, bridge_->follow_devices(),
                           asio::bind_cancellation_slot(
                               stop.slot(), [&](std::exception_ptr) { following = false; }));
            // A phone appears in the list before it is described; its iOS version being there is
            // the sign that the describing is done.
            const auto described = [&] {
                const auto& phones = bridge_->phones();
                return phones && phones->size() == 1 && phones->front().ios == "17.4.1";
            };
            // Up to 500 turns of 10 ms, about five seconds, and it stops as soon as the phone is
            // described.
            for (int i = 0; i < 500 && !described(); ++i) {
                io_.restart();
                io_.run_for(10ms);
            }
            ASSERT_TRUE(described());
        }
        const auto sessions = [&] {
            const auto journal = usbmuxd_.journal();
            return std::count(journal.begin(), journal.end(), "lockdown StartSession");
        };
        // Describing the plugged-in phone may have opened sessions already; only those of the
        // connect itself are to be counted.
        const auto before = sessions();
        run(bridge_->connect(std::string(SERIAL)));
        EXPECT_EQ(bridge_->status_text(), "connected");
        EXPECT_TRUE(usbmuxd_.image_mounted(SERIAL));
        EXPECT_EQ(sessions() - before, 1);
        run(bridge_->disconnect());
        // follow_devices has no end of its own here, so it is cancelled and then given up to a
        // second of loop time to wind down.
        stop.emit(asio::cancellation_type::terminal);
        for (int i = 0; i < 100 && following; ++i) {
            io_.restart();
            io_.run_for(10ms);
        }
        EXPECT_FALSE(following);
        TearDown();
        SetUp();
        journal_.clear();
    }
}

// A report after a first connect, with the pair record's host certificate
// and key, the phone's nonce and a ticket from the signing server all in
// play: every step is in it, and none of those in any form.
TEST_F(ModernOpening, ADiagnosticReportHoldsEveryStepAndNoSecret) {
    phone_.image_mounted = false;
    write_personalized_image(images_ / "Personalized");
    start_phone();
    run(bridge_->connect(std::string(SERIAL)));
    ASSERT_EQ(bridge_->status_text(), "connected");
    const nlohmann::ordered_json report = run(diagnostic_report(*library_, *bridge_, "1.2.3"));
    // The secrets are searched for in this one text, so a leak in any field of the report is
    // found, including fields added later.
    const std::string text = report.dump(2);

    EXPECT_EQ(report["version"], "1.2.3");
    EXPECT_EQ(report["phone"]["udid"], secret_hash(SERIAL));
    EXPECT_EQ(report["phone"]["model"], "iPhone10,4");
    EXPECT_EQ(report["phone"]["ios"], "17.4.1");
    EXPECT_EQ(report["phone"]["chip_id"], "0x8110");
    EXPECT_EQ(report["phone"]["board_id"], "0xC");
    EXPECT_EQ(report["setup"]["steps"].size(), 7u);
    EXPECT_EQ(report["setup"]["ready"], true) << text;
    EXPECT_EQ(report["connection"]["status"], "connected");
    // The lines are joined so that each step can be searched for anywhere in them; their order
    // isn't checked.
    std::string log;
    for (const auto& line : report["connect_log"]["lines"])
        log += line.get<std::string>() + "\n";
    for (const char* step :
         {"connect attempt to [udid ", "phone [udid ", "status: connecting",
          "status: mounting developer image", "disk image: asking the signing server for a ticket",
          "disk image mounted", "status: opening tunnel", "CoreDeviceProxy service on port",
          "tunnel open: we are", "service discovery lists", "status: starting location service",
          "instruments: connected on port", "location channel", "status: connected"})
        EXPECT_NE(log.find(step), std::string::npos) << step << " in:\n" << log;

    // `digits` holds two digits and the terminating zero. The byte has to be unsigned: a signed
    // one above 0x7F would be widened with ones and not fit in two digits.
    auto hex = [](const std::string& raw, bool upper) {
        std::string out;
        char digits[3];
        for (unsigned char c : raw) {
            std::snprintf(digits, sizeof digits, upper ? "%02X" : "%02x", c);
            out += digits;
        }
        return out;
    };
    // Base64 turns every three bytes, rounded up, into four characters, and EVP_EncodeBlock writes
    // a terminating zero besides. For the 20-byte nonce that is 4 * 7 + 1 = 29 bytes of room; the
    // call returns 28 and the resize drops the zero.
    auto base64 = [](const std::string& raw) {
        std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(raw.data()),
                                      static_cast<int>(raw.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    };
    std::string host_id;
    std::getline(std::ifstream(images_ / "host-id"), host_id);
    std::vector<std::string> secrets{SERIAL,
                                     PERSONALIZED_TICKET,
                                     "nonce-of-the-phone!!",
                                     "11111111-2222-3333-4444-555555555555",
                                     "00000000-0000-0000-0000-00000000B01D",
                                     host_id,
                                     host_.server_cert_pem,
                                     host_.server_key_pem,
                                     device_.server_cert_pem,
                                     device_.server_key_pem};
    // Each body line of the certificates and keys, on its own.
    for (const std::string& pem : {host_.server_cert_pem, host_.server_key_pem}) {
        // A search for a whole PEM text would miss it, because the JSON writes its line breaks as
        // escapes; single lines would still match. The length limit leaves out the BEGIN and END
        // lines, which are no secret, and a short last line.
        std::istringstream lines(pem);
        for (std::string line; std::getline(lines, line);)
            if (line.size() >= 40)
                secrets.push_back(line);
    }
    for (const std::string& secret : secrets) {
        // An empty string is found in every text, so a secret that was never filled in would be
        // reported as a leak; this stops with the real cause.
        ASSERT_FALSE(secret.empty());
        for (const std::string& form :
             {secret, hex(secret, false), hex(secret, true), base64(secret)})
            EXPECT_EQ(text.find(form), std::string::npos) << "in the report: " << form;
    }
}

// A phone newer than the personalized image (its chip and board are not in
// the manifest) takes the developer image as a cryptex through its
// cryptexd, inside the tunnel, and is moved like any other.
class CryptexOpening : public ModernOpening {
  protected:
    // The base goes first because it resets `phone_` and makes the folder. The chip and board set
    // here match neither identity of the personalized image, which knows 0x8110 with boards 0x0E
    // and 0x0C. That image is still written, so the client has to find out that it doesn't fit.
    void SetUp() override {
        ModernOpening::SetUp();
        phone_.image_mounted = false;
        phone_.ios = "26.1";
        phone_.model = "iPhone18,6";
        phone_.chip_id = 0x8150;
        phone_.board_id = 0x1A;
        write_personalized_image(images_ / "Personalized");
    }

    std::vector<std::string> cryptexd_lines() {
        std::vector<std::string> out;
        for (const auto& line : journal_.lines())
            if (line.starts_with("cryptexd "))
                out.push_back(line);
        return out;
    }

    // Uses a library of its own on the same folder and signing server, so the check shares no
    // state with the one the bridge connects through.
    SetupReport setup_check() {
        auto library = make_imobiledevice_library(images_, signing_.url(), images_ / "host-id",
                                                  wandrel::server::signing_post(http_));
        return run(check_setup(*library, std::string(SERIAL)));
    }

    // The tunnels opened, and where the first one closed among the lines.
    std::vector<std::size_t> tunnel_openings() {
        // Positions in the journal, so they can be compared with first_tunnel_closed; both count
        // from the same start.
        std::vector<std::size_t> at;
        const auto lines = journal_.lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with("tunnel handshake "))
                at.push_back(i);
        return at;
    }
    std::size_t first_tunnel_closed() {
        const auto lines = journal_.lines();
        // With no closing in the journal this is the number of lines, larger than any opening's
        // position, so a test that expects the closing first fails as it should.
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), "tunnel closed") -
                                        lines.begin());
    }

    // The same for all cases of a test, as SetUp doesn't touch it; it is written to disk and later
    // compared with what cryptexd received.
    const std::string image_ = big_image();
};

// Follows the cryptex route from the set-up check to a moved phone: the check announces the route,
// the connect installs through cryptexd inside the tunnel, and the signing request carries the
// Cryptex1 keys instead of the Ap ones.
TEST_F(CryptexOpening, APhoneTheImageDoesNotListIsMovedThroughACryptexInstall) {
    write_cryptex_image(images_ / "Cryptex", image_);
    start_phone();

    // The set-up check says which route the image takes, before any upload.
    const SetupReport report = setup_check();
    // Asserted, because the checks after it go by this step's place in the list.
    ASSERT_EQ(report.steps[5].id, "disk_image");
    EXPECT_EQ(report.steps[5].state, SetupStep::State::ok);
    EXPECT_NE(report.steps[5].detail.find("predates your iPhone (iPhone18,6)"), std::string::npos)
        << report.steps[5].detail;
    EXPECT_NE(report.steps[5].detail.find("as a cryptex"), std::string::npos);
    EXPECT_TRUE(report.ready);
    // Whatever the check left in the journal must not be counted with the connect's lines.
    journal_.clear();

    testing::internal::CaptureStderr();
    // Debug level lets the most through, which is what the search for the ticket at the end needs:
    // a secret logged only at that level would otherwise go unnoticed.
    wandrel::logging::set_threshold(wandrel::logging::Level::debug);
    run(bridge_->connect(std::string(SERIAL)));
    run(bridge_->set_location(48.8584, 2.2945));
    wandrel::logging::set_threshold(wandrel::logging::Level::info);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bridge_->status_text(), "connected");
    EXPECT_NE(logged.find("route the cryptex install"), std::string::npos) << logged;

    // Nothing went through the image mounter; cryptexd took the image, one
    // routine per connection, and lists it installed afterwards.
    EXPECT_TRUE(usbmuxd_.uploaded_image(SERIAL).empty());
    // The installed list is asked twice: first to see whether an install is needed, and at the end
    // to see that it took.
    EXPECT_EQ(cryptexd_lines(), (std::vector<std::string>{
                                    "cryptexd copy-installed", "cryptexd read-personalization-id",
                                    "cryptexd get-nonce", "cryptexd install", "cryptexd installed",
                                    "cryptexd copy-installed"}));
    // A full comparison, so it also shows that an image too large for one frame or window arrived
    // whole and in order.
    EXPECT_EQ(cryptexd_->installed_image(), image_);
    // The instruments were listed by a service discovery opened after the install.
    EXPECT_EQ(calls().back(), "dtx 1 simulateLocationWithLatitude:longitude: 48.8584 2.2945");

    // One Cryptex1 request: the phone by chip and ECID, its cryptex nonce,
    // the personalized components by digest alone; nothing of the Ap kind.
    const auto requests = signing_.requests();
    ASSERT_EQ(requests.size(), 1u);
    plist_t raw = nullptr;
    plist_from_memory(requests[0].body.data(), static_cast<uint32_t>(requests[0].body.size()),
                      &raw);
    Plist request(raw);
    ASSERT_TRUE(request);
    EXPECT_EQ(plist_bytes(request.get(), "Cryptex1,Nonce"), cryptexd_->nonce());
    EXPECT_EQ(plist_bytes(request.get(), "Cryptex1,UDID"), cryptexd_->udid());
    std::uint64_t chip = 0;
    plist_get_uint_val(plist_dict_get_item(request.get(), "Cryptex1,ChipID"), &chip);
    // The chip family comes from the cryptex manifest; the phone's own chip is 0x8150.
    EXPECT_EQ(chip, 0xFF10u);
    EXPECT_EQ(plist_text(request.get(), "Cryptex1,Version"), "27.0.0");
    for (const char* component :
         {"Cryptex1,GenericTrustCache", "Cryptex1,CryptexInfoPlist", "Cryptex1,GenericVolume"}) {
        plist_t entry = plist_dict_get_item(request.get(), component);
        ASSERT_NE(entry, nullptr) << component;
        // One key means the digest alone: the path and the Personalize flag stayed behind.
        EXPECT_EQ(plist_dict_get_size(entry), 1u) << component;
    }
    // GenericDmg is the component the manifest marks as not personalized, so it must not be sent
    // for signing.
    for (const char* absent : {"Cryptex1,GenericDmg", "ApECID", "ApNonce", "@ApImg4Ticket"})
        EXPECT_EQ(plist_dict_get_item(request.get(), absent), nullptr) << absent;
    // No secret reaches the debug log.
    EXPECT_EQ(logged.find(cryptex_ticket(cryptexd_->nonce(), cryptexd_->udid())),
              std::string::npos);
}

// One look at the installed list is enough: no identifiers or nonce are read, nothing is signed,
// and the connect goes on to the instruments.
TEST_F(CryptexOpening, AnInstalledCryptexCountsAsReady) {
    write_cryptex_image(images_ / "Cryptex", image_);
    start_phone({.cryptex_installed = true});
    run(bridge_->connect(std::string(SERIAL)));
    EXPECT_EQ(bridge_->status_text(), "connected");
    EXPECT_EQ(cryptexd_lines(), (std::vector<std::string>{"cryptexd copy-installed"}));
    EXPECT_TRUE(signing_.requests().empty());
}

// Only the personalized image is there, and it doesn't list this phone. The set-up check offers
// the download as something to do, and the connect fails with the same reason and the folder the
// newer image belongs in.
TEST_F(CryptexOpening, WithoutTheCryptexImageThePhoneIsToldToGetANewerOne) {
    start_phone();
    const SetupReport report = setup_check();
    EXPECT_EQ(report.steps[5].state, SetupStep::State::to_do);
    EXPECT_EQ(report.steps[5].action, std::optional<std::string>("download_image"));
    const std::string failure = connect_failure();
    const std::string folder = (images_ / "Cryptex").string();
    for (const std::string& part : {std::string("predates your iPhone (iPhone18,6)"),
                                    std::string("get a newer image"), folder})
        EXPECT_NE(failure.find(part), std::string::npos) << failure;
    EXPECT_EQ(report.steps[5].detail.find("signing"), std::string::npos);
    // Nothing was asked of Apple or uploaded, and no tunnel opened.
    EXPECT_TRUE(signing_.requests().empty());
    const auto journal = usbmuxd_.journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "core device proxy connected"), 0);
}

// The manifest's chip family is compared with the phone's once cryptexd has given the phone's
// identifiers. The refusal comes before a nonce is fetched, so no ticket is asked for an image
// that could not be installed.
TEST_F(CryptexOpening, AnImageMadeForOtherPhonesIsRefusedBeforeAppleIsAsked) {
    // A phone whose chip family no image here is made for.
    write_cryptex_image(images_ / "Cryptex", image_, "0xFE20");
    start_phone();
    const std::string failure = connect_failure();
    for (const char* words : {"made for other phones (chip family 0xFE20, type 0x3, product class "
                              "0xF2); this iPhone needs one made for chip family 0xFF10",
                              "DeveloperDiskImages/Cryptex"})
        EXPECT_NE(failure.find(words), std::string::npos) << failure;
    EXPECT_TRUE(signing_.requests().empty());
    EXPECT_EQ(cryptexd_lines(), (std::vector<std::string>{"cryptexd copy-installed",
                                                          "cryptexd read-personalization-id"}));
    EXPECT_TRUE(journal_.wait_for("tunnel closed"));
    EXPECT_FALSE(cryptexd_->installed());
}

TEST_F(CryptexOpening, ACryptexdWithoutTheFeaturesOfTheInstallIsNotAsked) {
    struct Case {
        const char* name;
        std::vector<std::string> features;
        // Null marks the one case in which the connect has to succeed.
        const char* lacking;  // none: the install goes ahead
    };
    // The comma at the end of each text matters: "does not offer CryptexInstall," doesn't match a
    // message that goes on to name ReadIdentifiers as well, so exactly the missing features must
    // be listed.
    const Case cases[] = {
        {"no CryptexInstall", {"Cryptex1", "ReadIdentifiers"}, "does not offer CryptexInstall,"},
        {"no ReadIdentifiers", {"CryptexInstall", "Cryptex1"}, "does not offer ReadIdentifiers,"},
        {"neither", {"Cryptex1"}, "does not offer CryptexInstall and ReadIdentifiers,"},
        {"no list at all", {}, nullptr},
    };
    // A phone that sends no list gets the benefit of the doubt, while one whose list lacks a
    // needed feature is turned away before cryptexd is contacted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_cryptex_image(images_ / "Cryptex", image_);
        start_phone({.cryptexd_features = c.features});
        const std::string failure = connect_failure();
        if (!c.lacking) {
            EXPECT_EQ(failure, "(connected)");
            EXPECT_TRUE(cryptexd_->installed());
        } else {
            for (const char* words :
                 {c.lacking, "image mounter", "DeveloperDiskImages/Personalized"})
                EXPECT_NE(failure.find(words), std::string::npos) << failure;
            // Nothing was asked of cryptexd or of Apple.
            EXPECT_EQ(cryptexd_lines(), std::vector<std::string>{});
            EXPECT_TRUE(signing_.requests().empty());
            EXPECT_TRUE(journal_.wait_for("tunnel closed"));
        }
        TearDown();
        SetUp();
        journal_.clear();
    }
}

// In both cases the tunnel is already open when the install fails, once at the signing server and
// once at cryptexd, which finds its nonce no longer the one the ticket was made for. Either way
// nothing stays installed and the tunnel goes down.
TEST_F(CryptexOpening, FailuresOfTheInstallCloseTheTunnelAndSayWhy) {
    struct Case {
        const char* name;
        Quirks quirks;
        const char* expected_text;
    };
    const Case cases[] = {
        {"signing server refuses", {.signing_refuses = true}, "isn't eligible"},
        {"the nonce changed before the install",
         {.cryptex_nonce_rolls = true},
         "cryptexd refused install: invalid asset: ginf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_cryptex_image(images_ / "Cryptex", image_);
        start_phone(c.quirks);
        const std::string failure = connect_failure();
        EXPECT_NE(failure.find(c.expected_text), std::string::npos) << failure;
        EXPECT_EQ(bridge_->session(), nullptr);
        EXPECT_TRUE(journal_.wait_for("tunnel closed"));
        EXPECT_FALSE(cryptexd_->installed());
        TearDown();
        SetUp();
        journal_.clear();
    }
}

// Breaks the install off at each kind of place: the request, a file's opening, its data, its end,
// and the answer. The message must give both the step and the way the phone ended it, because the
// two together are what tells one cause from another.
TEST_F(CryptexOpening, AnInstallThePhoneCutsOffSaysAtWhichStep) {
    using Stage = CryptexdCut::Stage;
    using How = CryptexdCut::How;
    struct Case {
        const char* name;
        CryptexdCut cut;
        std::string step;
        std::string how;
    };
    // The image's size is made up at run time, so the expected text takes it from there too.
    const std::string of_image = " of " + std::to_string(image_.size());
    const Case cases[] = {
        {"the request reset",
         {.stage = Stage::request},
         "at the request",
         "it reset the stream (code 5)"},
        {"a file reset at its opening",
         {.stage = Stage::opening, .file = 2},
         "at the opening of the cache file (file 2 of 5)",
         "it reset the stream (code 5)"},
        {"the image reset half-way",
         {.stage = Stage::data, .file = 1, .byte = 100000},
         "in the image (file 1 of 5) at byte 100000" + of_image,
         "it reset the stream (code 5)"},
        {"a file reset as it ended, then the phone hung up",
         {.stage = Stage::end, .file = 4},
         "at the end of the cryptex info (file 4 of 5)",
         "it closed the connection"},
        {"a GOAWAY during the image",
         {.stage = Stage::data, .file = 1, .byte = 150000, .how = How::goaway},
         "in the image (file 1 of 5) at byte 150000" + of_image,
         "it sent GOAWAY (code 2) after stream"},
        {"the connection closed instead of an answer",
         {.stage = Stage::answer, .how = How::close},
         "while we waited for its answer, all files sent",
         "it closed the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_cryptex_image(images_ / "Cryptex", image_);
        // A cut whose `how` or `file` isn't named in the table keeps the default from CryptexdCut.
        start_phone({.cryptex_cut = c.cut});
        testing::internal::CaptureStderr();
        const std::string failure = connect_failure();
        const std::string logged = testing::internal::GetCapturedStderr();
        // Step and manner are checked as one run of text, so the right step with the wrong manner
        // fails.
        EXPECT_NE(failure.find("The phone cut off the install of the developer disk image " +
                               c.step + ": " + c.how),
                  std::string::npos)
            << failure;
        // The first report from a real phone says where, even at the default level.
        EXPECT_NE(logged.find("WARNING cryptexd cut off the install " + c.step), std::string::npos)
            << logged;
        // Shows that the fake really cut the install where it was told to, and that the failure
        // above didn't come from something earlier.
        EXPECT_TRUE(journal_.wait_for("cryptexd cut the install"));
        EXPECT_FALSE(cryptexd_->installed());
        EXPECT_EQ(bridge_->session(), nullptr);
        EXPECT_TRUE(journal_.wait_for("tunnel closed"));
        TearDown();
        SetUp();
        journal_.clear();
    }
}

// After the install, discovery in the same tunnel still lists no instruments, so the client has to
// close that tunnel and look again through a new one.
TEST_F(CryptexOpening, InstrumentsMissingFromTheInstallsTunnelAreSoughtOnAFreshOneOnce) {
    write_cryptex_image(images_ / "Cryptex", image_);
    start_phone({.instruments_on_a_new_tunnel = true});
    run(bridge_->connect(std::string(SERIAL)));
    run(bridge_->set_location(48.8584, 2.2945));
    EXPECT_EQ(bridge_->status_text(), "connected");
    EXPECT_EQ(calls().back(), "dtx 1 simulateLocationWithLatitude:longitude: 48.8584 2.2945");
    // The first tunnel was closed before the second opened; no third.
    const auto openings = tunnel_openings();
    ASSERT_EQ(openings.size(), 2u);
    EXPECT_LT(first_tunnel_closed(), openings[1]);
    // The same six lines as for a phone that needs only one tunnel: the second tunnel doesn't
    // install again.
    EXPECT_EQ(cryptexd_lines(), (std::vector<std::string>{
                                    "cryptexd copy-installed", "cryptexd read-personalization-id",
                                    "cryptexd get-nonce", "cryptexd install", "cryptexd installed",
                                    "cryptexd copy-installed"}));
}

// The fresh tunnel is watched as the first would have been: its end is
// heard at once, with no re-send to find it gone.
TEST_F(CryptexOpening, ThePhoneEndingTheFreshTunnelIsHeardAndTheSessionOpenedAgain) {
    write_cryptex_image(images_ / "Cryptex", image_);
    start_phone({.instruments_on_a_new_tunnel = true});
    bridge_->set_reopen_pause([]() -> asio::awaitable<void> { co_return; });
    ManualSleeps never{io_.get_executor()};
    bridge_->set_hold_sleep([&] { return never.sleep(); });
    run(bridge_->connect(std::string(SERIAL)));
    run(bridge_->set_location(48.8584, 2.2945));
    // The install's tunnel and the fresh one; the cut that follows hits the fresh one, as the
    // first is already closed.
    ASSERT_EQ(tunnel_openings().size(), 2u);
    const std::string position = "dtx 1 simulateLocationWithLatitude:longitude: 48.8584 2.2945";
    proxy_->cut();
    EXPECT_TRUE(told_again(position)) << bridge_->status_text();
    EXPECT_EQ(bridge_->status_text(), "connected");
    // Just one more tunnel: the reopening finds the cryptex installed and needs no extra one.
    EXPECT_EQ(tunnel_openings().size(), 3u);
    // Heard from the tunnel itself, not only from the instruments inside it.
    const nlohmann::ordered_json report = run(diagnostic_report(*library_, *bridge_, "1.2.3"));
    std::vector<nlohmann::ordered_json> tunnels;
    for (const auto& entry : report["connections"]["entries"])
        if (entry["what"] == "tunnel")
            tunnels.push_back(entry);
    ASSERT_GE(tunnels.size(), 2u) << report.dump(2);
    // The next-to-last tunnel is the one that was cut; the last is the one now open.
    EXPECT_EQ(tunnels[tunnels.size() - 2]["closed_by"], "phone") << report.dump(2);
    run(bridge_->disconnect());
}

// The instruments never appear, whatever the tunnel. The client must stop after one fresh tunnel
// instead of trying for ever, and the message says that the retry was made.
TEST_F(CryptexOpening, APhoneListingNoInstrumentsEvenOnAFreshTunnelIsToldSoAfterOneRetry) {
    write_cryptex_image(images_ / "Cryptex", image_);
    start_phone({.instruments_unlisted = true});
    const std::string failure = connect_failure();
    EXPECT_NE(failure.find("lists no developer instruments, not even on a fresh tunnel"),
              std::string::npos)
        << failure;
    EXPECT_EQ(bridge_->session(), nullptr);
    // The install itself worked and is left in place; only the instruments are missing.
    EXPECT_TRUE(cryptexd_->installed());
    EXPECT_EQ(tunnel_openings().size(), 2u);
    // Both tunnels end.
    EXPECT_TRUE(journal_.wait_for("tunnel closed", 2));
}

}  // namespace
