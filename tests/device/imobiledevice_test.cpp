// The libimobiledevice-based library against a fake usbmuxd on loopback.
#include "backend/device/imobiledevice/imobiledevice_library.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio.hpp>

#include "backend/device/bridge.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/imobiledevice/image_mounter.hpp"
#include "backend/device/wire/byte_stream.hpp"
#include "fake_usbmuxd.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using namespace wandrel::device;
using wandrel::testing::FakePhone;
using wandrel::testing::FakeUsbmuxd;

// Takes two digits per byte, so "0734" gives the byte 7 and then the character '4'. A last digit
// without a partner is dropped, and a pair that doesn't start with a hex digit makes std::stoi
// throw.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// GoogleTest builds this fixture anew for each test, so the fake usbmuxd, the image folder, the
// loop and the library start fresh. Tests put phones into usbmuxd, then drive either a Bridge from
// make_bridge or the library itself through run, failure_of and kind_of.
class ImobiledeviceTest : public ::testing::Test {
  protected:
    // As a member, usbmuxd is already constructed here and has an address to give. The variable
    // belongs to the whole process, and its last argument of 1 overwrites what an earlier test
    // left there. The URL names loopback port 1, so a request to it would stay on this machine.
    ImobiledeviceTest() {
        ::setenv("USBMUXD_SOCKET_ADDRESS", usbmuxd.address().c_str(), 1);
        // The process id and the test's name keep test processes that run side by side out of each
        // other's folders.
        images = fs::temp_directory_path() /
                 ("wandrel-images-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(images);
        library = make_imobiledevice_library(images, "http://127.0.0.1:1/");
    }
    ~ImobiledeviceTest() override {
        // The fixture lets go of its reference to the library before the folder that library was
        // given is deleted.
        library.reset();
        fs::remove_all(images);
    }

    // Writes the pair of files that makes a version's folder usable. Both streams are temporaries,
    // so they are flushed and closed by the time this returns and the library can read the files
    // at once.
    void put_image(const std::string& version, const std::string& bytes, const std::string& sig) {
        fs::create_directories(images / version);
        std::ofstream(images / version / "DeveloperDiskImage.dmg", std::ios::binary) << bytes;
        std::ofstream(images / version / "DeveloperDiskImage.dmg.signature", std::ios::binary)
            << sig;
    }

    // Every test here leaves the loop idle once its operation is done, so
    // finishing the task is finishing the work.
    template <typename T>
    T run(awaitable<T> op) {
        return wandrel::testing::run_to_completion(io, std::move(op));
    }

    // Drops the operation's result and returns the text of what it threw, or "(no failure)". Tests
    // compare with that marker when they expect success, so an unexpected failure prints its own
    // words.
    template <typename T>
    std::string failure_of(awaitable<T> op) {
        try {
            run(std::move(op));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }

    // Catches Failure alone: another exception passes through and fails the test. An empty result
    // therefore means that the operation completed, not that it failed in some other way.
    template <typename T>
    std::optional<FailureKind> kind_of(awaitable<T> op) {
        try {
            run(std::move(op));
        } catch (const Failure& e) {
            return e.kind();
        }
        return std::nullopt;
    }

    // Declared first, so it is there before the other members and is destroyed after them.
    FakeUsbmuxd usbmuxd;
    fs::path images;
    asio::io_context io;
    std::shared_ptr<DeviceLibrary> library;
    // Made on request, since some tests work on the library without a Bridge. A second call in the
    // same test would destroy the first Bridge and leave the reference to it dangling.
    Bridge& make_bridge() {
        bridge_.emplace(io.get_executor(), library);
        return *bridge_;
    }
    // Declared last and so destroyed first, while the loop it runs on and the fake usbmuxd still
    // exist.
    std::optional<Bridge> bridge_;
};

// Uses no fixture, because the fixture would start a fake usbmuxd and point the variable at it.
// The changed variable doesn't disturb other tests, as the fixture's constructor sets it again.
TEST(ImobiledeviceUnreachable, ListingSaysUsbmuxdCannotBeReached) {
    // Nothing listens on port 1 of the loopback address.
    ::setenv("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:1", 1);
    asio::io_context io;
    Bridge bridge(io.get_executor(),
                  make_imobiledevice_library(fs::temp_directory_path(), "http://127.0.0.1:1/"));
    std::string failure;
    // The exception arrives as a pointer and has to be rethrown to read its text. If the listing
    // succeeded, failure would stay empty and the comparison below would fail.
    asio::co_spawn(io, bridge.list_devices(), [&](std::exception_ptr e, std::vector<DeviceInfo>) {
        try {
            if (e)
                std::rethrow_exception(e);
        } catch (const std::exception& x) {
            failure = x.what();
        }
    });
    io.run();
    EXPECT_EQ(failure, USBMUXD_UNREACHABLE);
    // On Linux it says what to do there.
    EXPECT_NE(failure.find("sudo apt install usbmuxd"), std::string::npos) << failure;
}

// A write to a phone's connection that the other end already closed (the
// cable pulled mid-write) fails that write; it must not end the program.
TEST_F(ImobiledeviceTest, AWriteToAPhoneThatHungUpFailsInsteadOfEndingTheProgram) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::close(ends[1]);
    // A write to a closed peer raises SIGPIPE, which by default kills the process. Getting -1 and
    // EPIPE back shows that the signal no longer does so by the time the fixture is set up.
    errno = 0;
    EXPECT_EQ(::write(ends[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[0]);
}

TEST_F(ImobiledeviceTest, EmptyListingAndNoPhoneToConnect) {
    auto& b = make_bridge();
    // No phone is a valid answer to a listing, but an error for connect.
    EXPECT_TRUE(run(b.list_devices()).empty());
    EXPECT_EQ(failure_of(b.connect()),
              "RuntimeError: No iPhone found. Plug it in with a data cable and unlock it.");
}

TEST_F(ImobiledeviceTest, ListsPhonesAndMarksOnesThatCannotBeAsked) {
    // Fields not named here keep FakePhone's defaults, which is where "Test iPhone" and
    // "iPhone10,4" below come from.
    usbmuxd.set_phones({{.serial = "00008110-001A2B3C4D5E6F70", .ios = "16.7.2"},
                        {.serial = "LOCKED", .lockdown_error = "PasswordProtected"},
                        {.serial = "NET1", .connection = "Network"},
                        {.serial = "PLAIN", .name = "", .model = ""}});
    auto& b = make_bridge();
    const auto phones = run(b.list_devices());
    // An ASSERT, because the lines below index up to phones[3] and must not run on a shorter list.
    ASSERT_EQ(phones.size(), 4u);
    EXPECT_EQ(phones[0], (DeviceInfo{"00008110-001A2B3C4D5E6F70", "Test iPhone", "16.7.2",
                                     "iPhone10,4", "USB"}));
    // The phone refuses every GetValue, so its name, version and model can't be read. It is still
    // listed, with a hint in place of the name and "?" for the version.
    EXPECT_EQ(phones[1], (DeviceInfo{"LOCKED", "iPhone (tap Trust on the phone)", "?", "", "USB"}));
    // A network phone is reached at its own address, where nothing answers here.
    EXPECT_EQ(phones[2],
              (DeviceInfo{"NET1", "iPhone (tap Trust on the phone)", "?", "", "Network"}));
    // An empty name falls back to "iPhone", while the version that was read is kept. This phone
    // did answer, so it gets no hint about trust.
    EXPECT_EQ(phones[3], (DeviceInfo{"PLAIN", "iPhone", "16.7.2", "", "USB"}));
}

TEST_F(ImobiledeviceTest, LegacyOpeningMountsTheImageAndSpeaksTheLocationBytes) {
    usbmuxd.set_phones({{.serial = "LEGACY", .ios = "16.7.2"}});
    // Xcode has no image for 16.7: the nearest lower one serves.
    put_image("16.4", std::string(100000, 'x') + "end", "signature-bytes");
    // 15.8 is also lower than 16.7.2. With both folders there, the test tells the nearest lower
    // version from just any lower one.
    put_image("15.8", "older image", "older signature");
    auto& b = make_bridge();
    const DeviceInfo info = run(b.connect());
    EXPECT_EQ(info.udid, "LEGACY");
    EXPECT_EQ(b.status_text(), "connected");
    EXPECT_EQ(usbmuxd.uploaded_image("LEGACY"), std::string(100000, 'x') + "end");
    const auto journal = usbmuxd.journal();
    // Looks for a line anywhere in the journal, so the checks below show that each step happened
    // but not in which order.
    auto has = [&](const std::string& line) {
        return std::find(journal.begin(), journal.end(), line) != journal.end();
    };
    EXPECT_TRUE(has("mounter LookupImage Developer"));
    EXPECT_TRUE(has("mounter ReceiveBytes Developer"));
    EXPECT_TRUE(has("mounter MountImage Developer"));
    EXPECT_TRUE(has("mounter path /private/var/mobile/Media/PublicStaging/staging.dimage"));
    EXPECT_TRUE(has("lockdown StartService"));

    run(b.set_location(48.8584, 2.2945));
    run(b.disconnect());  // clears the position before closing
    ASSERT_TRUE(usbmuxd.wait_for_location_commands("LEGACY", 2));
    // Captured bytes of a set to (48.8584, 2.2945), then a clear.
    EXPECT_EQ(usbmuxd.location_bytes("LEGACY"),
              unhex("000000000000000734382e3835383400000006322e32393435") + unhex("00000001"));
    EXPECT_EQ(b.status_text(), "idle");
}

// The phone reads one command per connection and resets one that carries a
// second: a route's ticks, a restore and the clear of a disconnect each go
// on a connection of their own, and all reach it in order.
TEST_F(ImobiledeviceTest, LegacyPhoneGetsEachCommandOnAConnectionOfItsOwn) {
    usbmuxd.set_phones({{.serial = "LEGACY", .ios = "15.8", .image_mounted = true}});
    auto& b = make_bridge();
    run(b.connect());
    const std::string clear = unhex("00000001");
    // Builds the expected bytes of a position: a zero word, then each coordinate as a length word
    // and its decimal text. For "48.8584" and "2.2945" that is 0, 7, the seven characters, 6, the
    // six characters.
    auto set = [](std::string_view lat, std::string_view lon) {
        // A four-byte big-endian number, with just the last byte filled in, which suffices for
        // lengths up to 255. The braces list the characters one by one, so the zero bytes stay in
        // the string.
        auto be = [](std::size_t n) { return std::string{0, 0, 0, static_cast<char>(n)}; };
        return be(0) + be(lat.size()) + std::string(lat) + be(lon.size()) + std::string(lon);
    };
    run(b.set_location(48.8584, 2.2945));
    run(b.set_location(48.8585, 2.2946));
    run(b.set_location(48.8586, 2.2947));
    run(b.clear_location());
    run(b.set_location(-33.8568, 151.2153));
    // Three positions, a clear and another position make five. The wait also returns false when
    // the fake refused a connection for carrying a second command.
    ASSERT_TRUE(usbmuxd.wait_for_location_commands("LEGACY", 5))
        << "a command went on a connection that had carried one";
    EXPECT_EQ(b.status_text(), "connected");
    run(b.disconnect());
    // The sixth command is the clear that disconnect sends.
    ASSERT_TRUE(usbmuxd.wait_for_location_commands("LEGACY", 6));
    // The fake keeps one string per serial across connections, so this comparison checks the order
    // of arrival as well as the content.
    EXPECT_EQ(usbmuxd.location_bytes("LEGACY"),
              set("48.8584", "2.2945") + set("48.8585", "2.2946") + set("48.8586", "2.2947") +
                  clear + set("-33.8568", "151.2153") + clear);
}

// A lockdown session that has been quiet for a minute is closed by the
// phone; a position sent after that still reaches it.
TEST_F(ImobiledeviceTest, LegacyPositionAfterThePhoneEndedItsLockdownSessions) {
    usbmuxd.set_phones({{.serial = "LEGACY", .ios = "16.7.2", .image_mounted = true}});
    auto& b = make_bridge();
    run(b.connect());
    run(b.set_location(1, 2));
    // Makes sure that the first position has arrived before the sessions are cut, so that the
    // count of 2 below needs the second one.
    ASSERT_TRUE(usbmuxd.wait_for_location_commands("LEGACY", 1));
    usbmuxd.end_lockdown_sessions();
    EXPECT_EQ(failure_of(b.set_location(3, 4)), "(no failure)");
    EXPECT_EQ(b.status_text(), "connected");
    EXPECT_TRUE(usbmuxd.wait_for_location_commands("LEGACY", 2));
    run(b.disconnect());
}

// A phone pulled out between two positions is lost with the words a failed
// write has.
TEST_F(ImobiledeviceTest, LegacyPhonePulledOutBetweenPositionsIsLost) {
    usbmuxd.set_phones({{.serial = "LEGACY", .ios = "16.7.2", .image_mounted = true}});
    auto& b = make_bridge();
    run(b.connect());
    run(b.set_location(1, 2));
    // An empty list detaches the phone, so the next position finds nothing to connect to.
    usbmuxd.set_phones({});
    EXPECT_EQ(failure_of(b.set_location(3, 4)),
              std::string("Lost the phone connection: DeviceError: ") + LOST_PHONE_TEXT);
    EXPECT_EQ(b.status_text(), "error");
}

TEST_F(ImobiledeviceTest, TheImageFolderIsTheVersionsOwnOrTheNearestLowerOne) {
    put_image("15.8", "i", "s");
    put_image("16.4", "i", "s");
    // Version parts compare as numbers: 10 is above 4, although "16.10" sorts before "16.4" as
    // text. That is why 16.12 gets 16.10 below, and 16.7.2 gets 16.4.
    put_image("16.10", "i", "s");
    put_image("17.0", "i", "s");
    fs::create_directories(images / "16.6");  // no files: not a candidate
    // An image without its signature doesn't make the folder a candidate, so 16.6 itself falls
    // back to 16.4.
    std::ofstream(images / "16.6" / "DeveloperDiskImage.dmg") << "i";
    fs::create_directories(images / "16.5 beta");
    // Pairs of iOS version and expected folder, where "" means none. "16" counts as 16.0 and so
    // falls to 15.8, 15.7 is below every folder, and "?" is no version at all. No row yields 17.0,
    // since a higher folder is never taken.
    const std::pair<const char*, const char*> cases[] = {
        {"16.4", "16.4"},     {"16.4.1", "16.4"}, {"16.7.2", "16.4"}, {"16.6", "16.4"},
        {"16.10.1", "16.10"}, {"16.12", "16.10"}, {"16.0", "15.8"},   {"16", "15.8"},
        {"15.7", ""},         {"?", ""},
    };
    for (const auto& [ios, folder] : cases) {
        const auto chosen = developer_image_folder(images, ios);
        EXPECT_EQ(chosen ? chosen->filename().string() : "", folder) << ios;
    }
}

TEST_F(ImobiledeviceTest, AMountedImageNeedsNoFiles) {
    usbmuxd.set_phones({{.serial = "MOUNTED", .ios = "15.8", .image_mounted = true}});
    // The image folder is empty in this test, so connect could not succeed if it needed the files.
    auto& b = make_bridge();
    EXPECT_EQ(failure_of(b.connect()), "(no failure)");
    EXPECT_TRUE(usbmuxd.uploaded_image("MOUNTED").empty());
}

TEST_F(ImobiledeviceTest, MissingImageNamesTheFolderToFill) {
    usbmuxd.set_phones({{.serial = "NOIMAGE", .ios = "16.1.2"}});
    auto& b = make_bridge();
    const std::string failure = failure_of(b.connect());
    // The phone runs 16.1.2, but the folder to fill is named by major and minor version alone.
    EXPECT_NE(failure.find((images / "16.1").string()), std::string::npos) << failure;
    EXPECT_NE(failure.find("DeveloperDiskImage.dmg"), std::string::npos) << failure;
    EXPECT_EQ(b.status_text(), "error");
}

TEST_F(ImobiledeviceTest, DeviceErrorsCarryTheKindsTheAdviceNeeds) {
    // Fits the default iOS 16.7.2 of the phones below, so that case E gets as far as MountImage
    // and fails there rather than for want of an image.
    put_image("16.7", "image", "sig");
    struct Case {
        FakePhone phone;
        FailureKind kind;
    };
    // Each phone has a single fault, so the kind that comes out can be traced to it.
    const Case cases[] = {
        {{.serial = "A", .lockdown_error = "PasswordProtected"}, FailureKind::password_required},
        {{.serial = "B", .session_error = "InvalidHostID"}, FailureKind::not_trusted},
        {{.serial = "C", .session_error = "PairingDialogResponsePending"},
         FailureKind::not_trusted},
        {{.serial = "D", .developer_mode = false}, FailureKind::developer_mode},
        {{.serial = "E", .mount_error = "DeviceLocked"}, FailureKind::password_required},
    };
    for (const auto& c : cases) {
        usbmuxd.set_phones({c.phone});
        // Goes through the steps of an opening in order, and the first one to meet the phone's
        // fault throws and ends it. The coroutine reads its captures from the lambda object while
        // it runs, so the lambda is kept in a variable that outlives the run.
        auto opening = [&]() -> awaitable<void> {
            auto client = co_await library->open_lockdown(c.phone.serial, std::nullopt);
            co_await client->value("DeviceName", "");
            co_await client->mount_image({});
            co_await client->simulate_location_service();
        };
        EXPECT_EQ(kind_of(opening()), c.kind) << c.phone.serial;
    }
    usbmuxd.set_phones({});
    EXPECT_EQ(kind_of(library->open_lockdown("GONE", std::nullopt)), FailureKind::no_device);
}

// The phone is slow to answer; the loop must go on meanwhile. Only a
// coroutine on the loop lets the answer go, so a blocked loop never would.
TEST_F(ImobiledeviceTest, SlowPhoneDoesNotBlockTheLoop) {
    usbmuxd.set_phones({{.serial = "SLOW", .hold_device_name = true}});
    auto& b = make_bridge();
    bool loop_ran_while_held = false;
    std::vector<DeviceInfo> phones;
    // The exception is ignored here: a failed listing leaves phones without the one entry that is
    // asserted after the loop.
    asio::co_spawn(io, b.list_devices(), [&](std::exception_ptr, std::vector<DeviceInfo> found) {
        phones = std::move(found);
    });
    // The lambda is handed over uncalled, so co_spawn keeps it, and with it the captures, alive
    // until the coroutine ends.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            // Looks once a millisecond, up to 5000 times, and gives the loop back in between. The
            // limit lets the test end with a failed expectation if the phone's answer is never
            // held.
            for (int i = 0; i < 5000 && !usbmuxd.holding(); ++i) {
                asio::steady_timer tick(io, std::chrono::milliseconds(1));
                co_await tick.async_wait(asio::use_awaitable);
            }
            // Must be read before release(), which lets the held answer go.
            loop_ran_while_held = usbmuxd.holding();
            usbmuxd.release();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(loop_ran_while_held);
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].name, "Test iPhone");
}

TEST_F(ImobiledeviceTest, ModernPathWithoutTheTunnelServiceSaysWhy) {
    // (The whole modern opening runs in tunnel_tests, which need a TUN device.)
    usbmuxd.set_phones({{.serial = "NEW",
                         .ios = "17.5",
                         .image_mounted = true,
                         .host_certificate = "certificate",
                         .host_private_key = "key"}});
    // The image is mounted and the pair record has a host identity, so the tunnel service, which
    // FakePhone leaves off by default, is what this opening lacks.
    auto& b = make_bridge();
    const std::string failure = failure_of(b.connect());
    EXPECT_NE(failure.find("offers no tunnel service"), std::string::npos) << failure;
    EXPECT_EQ(b.status_text(), "error");
}

// usbmuxd's own word on phones coming and going, read on the loop.
TEST_F(ImobiledeviceTest, FollowsPhonesPluggedAndPulledUntilUsbmuxdGoes) {
    usbmuxd.set_phones({{.serial = "THERE"}});
    std::vector<std::string> heard;
    std::optional<std::string> ended;
    asio::co_spawn(io, library->follow_devices([&](const DeviceEvent& e) {
        // The two longer words end in a space because the serial follows directly, giving
        // "attached THERE USB". A listening event is expected to carry neither serial nor
        // connection, so it stays the bare word.
        const char* kind = e.kind == DeviceEvent::Kind::listening  ? "listening"
                           : e.kind == DeviceEvent::Kind::attached ? "attached "
                                                                   : "detached ";
        heard.push_back(kind + e.serial + (e.connection.empty() ? "" : " " + e.connection));
    }),
                   [&](std::exception_ptr e) {
                       // Stores how the following ended. An exception other than DeviceError is
                       // not caught and leaves through run_for into the test.
                       try {
                           if (e)
                               std::rethrow_exception(e);
                           ended = "(completed)";
                       } catch (const DeviceError& x) {
                           ended = x.what();
                       }
                   });
    // Runs the loop in slices of 10 ms until the condition holds, for about five seconds at most.
    // A loop that ran out of work stays stopped until restart(). Running out of time is not
    // reported here, so the expectations after each wait have to show it.
    auto run_until = [&](auto done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
    };
    // Waits for "listening" and the phone that was already attached. Each change of phones below
    // waits for its own event too, which keeps the order in heard fixed.
    run_until([&] { return heard.size() >= 2; });
    usbmuxd.set_phones({{.serial = "THERE"}, {.serial = "NEW", .connection = "Network"}});
    run_until([&] { return heard.size() >= 3; });
    // NEW stays attached and must cause no event, so the one addition is the detach of THERE.
    usbmuxd.set_phones({{.serial = "NEW", .connection = "Network"}});
    run_until([&] { return heard.size() >= 4; });
    EXPECT_EQ(heard, (std::vector<std::string>{"listening", "attached THERE USB",
                                               "attached NEW Network", "detached THERE"}));
    // The following has no normal end here: losing the connection to usbmuxd must finish it with
    // an error that names usbmuxd.
    usbmuxd.drop_listeners();
    run_until([&] { return ended.has_value(); });
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->find("usbmuxd"), std::string::npos) << *ended;
}

TEST_F(ImobiledeviceTest, DeveloperModeIsReadAndItsSwitchRevealed) {
    usbmuxd.set_phones({{.serial = "OFF", .ios = "17.5", .developer_mode = false},
                        {.serial = "ON", .ios = "16.1"},
                        {.serial = "OLD", .ios = "15.8"}});
    auto ask = [&](const char* serial) -> awaitable<std::optional<bool>> {
        auto client = co_await library->open_lockdown(serial, std::nullopt);
        auto on = co_await client->developer_mode();
        co_await client->close();
        co_return on;
    };
    // The answer is an optional, so false here means that the phone said the mode is off, which
    // differs from the empty answer of OLD.
    EXPECT_EQ(run(ask("OFF")), false);
    EXPECT_EQ(run(ask("ON")), true);
    EXPECT_EQ(run(ask("OLD")), std::nullopt) << "before iOS 16 there is no switch";

    auto reveal = [&](const char* serial) -> awaitable<void> {
        auto client = co_await library->open_lockdown(serial, std::nullopt);
        co_await client->reveal_developer_mode();
        co_await client->close();
    };
    run(reveal("OFF"));
    EXPECT_TRUE(usbmuxd.developer_mode_revealed("OFF"));
    const auto journal = usbmuxd.journal();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "amfi action 0"), journal.end());
    EXPECT_NE(failure_of(reveal("OLD")), "(no failure)") << "no such service before iOS 16";
}

TEST_F(ImobiledeviceTest, ImageStatusAndUploadProgress) {
    usbmuxd.set_phones({{.serial = "BARE", .ios = "16.7.2"},
                        {.serial = "MOUNTED", .ios = "16.7.2", .image_mounted = true},
                        {.serial = "DEVOFF", .ios = "16.7.2", .developer_mode = false}});
    auto status_of = [&](const char* serial) -> awaitable<ImageStatus> {
        auto client = co_await library->open_lockdown(serial, std::nullopt);
        auto status = co_await client->image_status();
        co_await client->close();
        co_return status;
    };
    // The two fields have different sources: mounted is the phone's state, while present describes
    // the files on this computer, of which there are none yet.
    ImageStatus bare = run(status_of("BARE"));
    EXPECT_FALSE(bare.mounted);
    EXPECT_EQ(bare.present, "");
    EXPECT_TRUE(run(status_of("MOUNTED")).mounted);

    // 3 << 20 is 3,145,728 bytes, the total that the last progress report must show.
    put_image("16.4", std::string(3 << 20, 'x'), "signature");
    EXPECT_EQ(run(status_of("BARE")).present, "the developer disk image for iOS 16.4");
    EXPECT_EQ(run(status_of("DEVOFF")).present, "the developer disk image for iOS 16.4")
        << "what is here counts even when the phone can't be asked";

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    auto mount = [&]() -> awaitable<void> {
        auto client = co_await library->open_lockdown("BARE", std::nullopt);
        co_await client->mount_image(
            [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
        co_await client->close();
    };
    run(mount());
    // After running out of work the loop counts as stopped, and poll() would return without doing
    // anything. Once restarted, it runs the handlers that are ready and doesn't wait for more.
    io.restart();
    io.poll();  // reports posted to the loop
    // back() on an empty vector is undefined, so the test has to stop here if nothing was
    // reported.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{3 << 20}, std::uint64_t{3 << 20}))
        << "the end is always reported";
    // Progress may repeat a value but must not go backwards.
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_LE(reports[i - 1].first, reports[i].first);
}

}  // namespace
