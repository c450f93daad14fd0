// A first-time user's phone walked through the set-up check by its actions,
// with the program's own device library against the fake usbmuxd and a fake
// disk image mirror.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "test_client.hpp"
#include "tests/device/fake_usbmuxd.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace wandrel::testing;

// "ok,to do,…" in the order of the steps, and the actions offered.
std::string states(const ordered_json& report) {
    std::string out;
    for (const auto& step : report["steps"]) {
        out += (out.empty() ? "" : ",") + step["state"].get<std::string>();
        if (!step["action"].is_null())
            out += " (" + step["action"]["id"].get<std::string>() + ")";
    }
    return out;
}

// A disk image mirror with one folder, 16.4's, holding `image`.
FakeService::Script mirror_of_16_4(std::string image) {
    return [image = std::move(image)](const std::string& target) {
        if (target == "/DeveloperDiskImages/16.4/DeveloperDiskImage.dmg")
            return Scripted{200, image};
        if (target == "/DeveloperDiskImages/16.4/DeveloperDiskImage.dmg.signature")
            return Scripted{200, "signature"};
        return Scripted{404, "Not Found"};
    };
}

// The state's download once it has ended (or as it is after four seconds).
ordered_json download_once_ended(TestServer& server) {
    ordered_json download;
    for (int i = 0; i < 200; ++i) {
        download = server.get("/api/state").json()["download"];
        if (download.is_object() && download["state"] != "downloading")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return download;
}

TEST(FirstRun, APhoneIsWalkedFromNotTrustedToMovingByTheSetupActions) {
    const std::string image(300000, 'i');
    // The mirror has no folder for 16.7: 16.4's serves.
    FakeService mirror(mirror_of_16_4(image));
    ::setenv("WANDREL_DDI_URL", mirror.url().c_str(), 1);
    FakeUsbmuxd usbmuxd;
    FakePhone phone{.serial = "FIRST",
                    .ios = "16.7.2",
                    .session_error = "PairingDialogResponsePending",
                    .developer_mode = false};
    usbmuxd.set_phones({phone});
    TestServer server(false, {}, nullptr, usbmuxd.address());
    ::unsetenv("WANDREL_DDI_URL");
    auto report = [&] {
        const Reply r = server.get("/api/setup");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    };

    EXPECT_EQ(states(report()), "ok,ok,to do,to do,to do,to do,to do");

    phone.session_error.clear();  // the user tapped Trust
    usbmuxd.set_phones({phone});
    EXPECT_EQ(states(report()),
              "ok,ok,ok,ok,to do (reveal_developer_mode),to do (download_image),ok");

    EXPECT_EQ(server.post("/api/setup/developer-mode", "{}").status, 200);
    EXPECT_TRUE(usbmuxd.developer_mode_revealed("FIRST"));
    phone.developer_mode = true;  // switched on, restarted, confirmed on the phone
    usbmuxd.set_phones({phone});
    EXPECT_EQ(states(report()), "ok,ok,ok,ok,ok,to do (download_image),ok");

    WsClient ws(server.port());
    ws.read();
    const Reply fetch = server.post("/api/setup/disk-image", "{}");
    ASSERT_EQ(fetch.status, 200) << fetch.body;
    std::string last_state;
    for (int i = 0; i < 50 && last_state != "done" && last_state != "failed"; ++i)
        if (const auto message = ws.read(); message && !(*message)["state"]["download"].is_null())
            last_state = (*message)["state"]["download"]["state"];
    ASSERT_EQ(last_state, "done") << server.get("/api/state").body;
    const auto download = server.get("/api/state").json()["download"];
    EXPECT_EQ(download["source"], mirror.url());
    EXPECT_EQ(download["done"], download["total"]);
    EXPECT_EQ(read_file(server.data() / "DeveloperDiskImages" / "16.4" / "DeveloperDiskImage.dmg"),
              image);

    const auto ready = report();
    EXPECT_EQ(states(ready), "ok,ok,ok,ok,ok,ok,ok");
    EXPECT_EQ(ready["ready"], true);

    const Reply connect = server.post("/api/connect");
    ASSERT_EQ(connect.status, 200) << connect.body;
    EXPECT_EQ(usbmuxd.uploaded_image("FIRST"), image) << "the phone got the downloaded image";
    EXPECT_EQ(server.post("/api/teleport", R"({"lat":48.8584,"lon":2.2945})").status, 200);
    EXPECT_FALSE(usbmuxd.location_bytes("FIRST").empty());

    // The report the page saves: the phone as lockdown tells it, the steps,
    // and the phone's serial only as a hash.
    const Reply saved = server.get("/api/report");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const ordered_json diagnostic = saved.json();
    EXPECT_EQ(diagnostic["phone"]["model"], "iPhone10,4");
    EXPECT_EQ(diagnostic["phone"]["chip_id"], "0x8110");
    EXPECT_EQ(diagnostic["phone"]["board_id"], "0xC");
    std::string steps;
    for (const auto& step : diagnostic["setup"]["steps"])
        steps += step["state"].get<std::string>() + ";";
    EXPECT_EQ(steps, "ok;ok;ok;ok;ok;ok;ok;");
    EXPECT_EQ(diagnostic["connection"]["status"], "connected");
    EXPECT_FALSE(diagnostic["connect_log"]["lines"].empty());
    EXPECT_EQ(saved.body.find("FIRST"), std::string::npos) << saved.body;
}

// A mirror that stops sending halfway: the state keeps answering, Cancel
// ends the download, and the next press starts a new one.
TEST(FirstRun, ACancelledDownloadGivesWayToTheNextPress) {
    FakeService mirror([&](const std::string& target) {
        if (target == "/DeveloperDiskImages/16.4/DeveloperDiskImage.dmg")
            return Scripted{.status = 200, .body = std::string(300000, 'i'), .stall_after = 1000};
        if (target == "/DeveloperDiskImages/16.4/DeveloperDiskImage.dmg.signature")
            return Scripted{200, "signature"};
        return Scripted{404, "Not Found"};
    });
    ::setenv("WANDREL_DDI_URL", mirror.url().c_str(), 1);
    FakeUsbmuxd usbmuxd;
    usbmuxd.set_phones({FakePhone{.serial = "FIRST", .ios = "16.4"}});
    TestServer server(false, {}, nullptr, usbmuxd.address());
    ::unsetenv("WANDREL_DDI_URL");
    const auto image_requests = [&] {
        int n = 0;
        for (const Recorded& r : mirror.requests())
            n += r.target.ends_with(".dmg");
        return n;
    };

    for (int press = 1; press <= 2; ++press) {
        SCOPED_TRACE(press);
        const Reply fetch = server.post("/api/setup/disk-image", "{}");
        ASSERT_EQ(fetch.status, 200) << fetch.body;
        for (int i = 0; i < 200 && image_requests() < press; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(image_requests(), press);
        const Reply state = server.get("/api/state");
        ASSERT_EQ(state.status, 200);
        EXPECT_EQ(state.json()["download"]["state"], "downloading");
        EXPECT_EQ(server.post("/api/setup/disk-image", "{}").status, 400) << "one at a time";

        const Reply cancel = server.post("/api/setup/disk-image/cancel", "{}");
        EXPECT_EQ(cancel.status, 200) << cancel.body;
        const auto download = server.get("/api/state").json()["download"];
        EXPECT_EQ(download["state"], "cancelled") << download.dump();
        EXPECT_FALSE(fs::exists(server.data() / "DeveloperDiskImages" / "16.4" /
                                "DeveloperDiskImage.dmg.part"));
    }
}

// Before any phone is plugged in, the disk image comes for the iOS version
// the user names; each step says what it is.
TEST(FirstRun, ADiskImageComesBeforeAnyPhoneForTheVersionNamed) {
    const std::string image(1000, 'i');
    FakeService mirror(mirror_of_16_4(image));
    ::setenv("WANDREL_DDI_URL", mirror.url().c_str(), 1);
    FakeUsbmuxd usbmuxd;
    TestServer server(false, {}, nullptr, usbmuxd.address());
    ::unsetenv("WANDREL_DDI_URL");

    const ordered_json report = server.get("/api/setup").json();
    EXPECT_EQ(states(report), "ok,to do,to do,to do,to do,to do,to do");
    for (const auto& step : report["steps"])
        EXPECT_GT(report["about"][step["id"].get<std::string>()].get<std::string>().size(), 20u)
            << step["id"];

    for (const char* body : {R"({"ios":"16.x"})", R"({"ios":"9.3"})", R"({"ios":""})",
                             R"({"ios":16.7})", R"({"ios":"16.7.1.2"})", R"({"ios":"123.1"})"}) {
        const Reply refused = server.post("/api/setup/disk-image", body);
        EXPECT_EQ(refused.status, 422) << body << ": " << refused.body;
    }
    EXPECT_EQ(server.post("/api/setup/disk-image", "{}").status, 400) << "no phone, no version";
    const Reply fetch = server.post("/api/setup/disk-image", R"({"ios":"16.7"})");
    ASSERT_EQ(fetch.status, 200) << fetch.body;
    ASSERT_EQ(download_once_ended(server)["state"], "done") << server.get("/api/state").body;
    EXPECT_EQ(read_file(server.data() / "DeveloperDiskImages" / "16.4" / "DeveloperDiskImage.dmg"),
              image);
}

// Every version at once: the state says what was asked for and which
// version was under way when the mirror failed it.
TEST(FirstRun, EveryVersionsDiskImagesComeBeforeAnyPhone) {
    FakeService mirror([&](const std::string& target) {
        if (target.starts_with("/PersonalizedImages/"))
            return Scripted{500, "busy"};
        return Scripted{404, "Not Found"};
    });
    ::setenv("WANDREL_DDI_URL", mirror.url().c_str(), 1);
    FakeUsbmuxd usbmuxd;
    TestServer server(false, {}, nullptr, usbmuxd.address());
    ::unsetenv("WANDREL_DDI_URL");

    for (const char* body : {R"({"ios":"All"})", R"({"ios":"every"})", R"({"ios":"all "})"}) {
        const Reply refused = server.post("/api/setup/disk-image", body);
        EXPECT_EQ(refused.status, 422) << body << ": " << refused.body;
    }
    const Reply fetch = server.post("/api/setup/disk-image", R"({"ios":"all"})");
    ASSERT_EQ(fetch.status, 200) << fetch.body;
    const ordered_json download = download_once_ended(server);
    ASSERT_EQ(download["state"], "failed") << download.dump();
    EXPECT_EQ(download["ios"], "all");
    EXPECT_EQ(download["version"], "17+");
    EXPECT_EQ(download["error"],
              "The disk image for iOS 17 and later could not be downloaded: The disk image mirror "
              "answered 500 for BuildManifest.plist.");
}

}  // namespace
