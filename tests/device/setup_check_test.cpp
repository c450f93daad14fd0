/*
 * Runs the set-up check against scripted phones and compares the report it returns. A table row
 * sets up a ScriptedLibrary, check_setup runs to its end on the fixture's loop, and the report's
 * steps are then compared as text. The first test looks at the whole row of states, the second at
 * how a silent usbmuxd is explained, and the third at the wording of one chosen step. The
 * library's journal serves as the second source: it shows whether the lockdown clients that were
 * opened have been closed.
 */
#include "backend/device/setup_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <boost/asio.hpp>

#include "backend/device/failure.hpp"
#include "tests/device/scripted_library.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
using namespace wandrel::device;
using wandrel::testing::fails_with;
using wandrel::testing::ScriptedLibrary;
using wandrel::testing::ScriptedPhone;

class SetupCheckTest : public ::testing::Test {
  protected:
    // Drives the coroutine on the fixture's loop and hands back its result, so the tests
    // themselves stay ordinary functions.
    template <typename T>
    T run(asio::awaitable<T> op) {
        return wandrel::testing::run_to_completion(io, std::move(op));
    }

    // Every client the check opened is closed again.
    void expect_every_client_closed() const {
        // Compares the two totals and does not pair serials. A refused phone is journalled as
        // opened but has no client to close, so this holds only for scripts in which no phone
        // refuses.
        const auto& j = lib->journal;
        const auto opened = std::count_if(j.begin(), j.end(), [](const std::string& s) {
            return s.starts_with("lockdown.open ");
        });
        const auto closed = std::count_if(j.begin(), j.end(), [](const std::string& s) {
            return s.starts_with("lockdown.close ");
        });
        EXPECT_EQ(closed, opened);
    }

    // Must stay above `lib`: the library is built with a reference to the loop, and its timers
    // have to be destroyed before the loop is.
    asio::io_context io;
    std::shared_ptr<ScriptedLibrary> lib = std::make_shared<ScriptedLibrary>(io);
};

// The set-up check walks the steps in order; a step it cannot know yet
// waits as "to do", and only all "ok" is ready.
TEST_F(SetupCheckTest, SaysWhereAPhoneStandsAndWhatFixesIt) {
    const ImageStatus none{};
    const ImageStatus legacy_here{false, "the developer disk image for iOS 16.4", std::nullopt};
    const ImageStatus mounted{true, "", std::nullopt};
    // The third value tells whether a signing ticket is kept. This status and the next differ in
    // it, yet both rows expect the signing step to be "ok".
    const ImageStatus kept{false, "the personalized developer disk image", true};
    const ImageStatus must_sign{false, "the personalized developer disk image", false};
    const ImageStatus modern_missing{false, "", std::nullopt};
    const ImageStatus cryptex{false, "the cryptex developer disk image", std::nullopt,
                              ImageRoute::cryptex, "predates your iPhone: a cryptex instead"};
    // Has a reason but no image description and no route, unlike the cryptex status above. Its row
    // therefore expects the image still to do and a download offered.
    const ImageStatus predates{false, "", std::nullopt, std::nullopt,
                               "predates your iPhone: get a newer image"};
    struct Case {
        std::string name;
        bool usbmuxd_down;
        std::vector<ScriptedPhone> phones;
        std::string states;  // usbmuxd, phone, trust, ios, developer mode, image, signing
        // The actions of the steps that offer one, joined by commas in step order; empty when none
        // does.
        std::string actions;
    };
    // Two rules show in the rows. A failed or unanswered early step leaves the later ones "to do",
    // as 17.2 does after its fourth step, but Developer Mode being off does not: the first-time
    // row goes on to ask for the image as well. Signing is "ok" without an image on 16.7.2, yet
    // "to do" on 17.5, where it waits for the image.
    const Case cases[] = {
        {"usbmuxd missing", true, {}, "failed,to do,to do,to do,to do,to do,to do", ""},
        {"no phone", false, {}, "ok,to do,to do,to do,to do,to do,to do", ""},
        {"not trusted",
         false,
         {{.serial = "A", .refuses = FailureKind::not_trusted}},
         "ok,ok,to do,to do,to do,to do,to do",
         ""},
        {"locked",
         false,
         {{.serial = "A", .refuses = FailureKind::password_required}},
         "ok,ok,to do,to do,to do,to do,to do",
         ""},
        {"17.2 needs an admin tunnel",
         false,
         {{.serial = "A", .ios = "17.2"}},
         "ok,ok,ok,failed,to do,to do,to do",
         ""},
        {"first time: no Developer Mode, no image",
         false,
         {{.serial = "A", .ios = "16.7.2", .developer_mode = false, .image = none}},
         "ok,ok,ok,ok,to do,to do,ok",
         "reveal_developer_mode,download_image"},
        {"15.0 with its image",
         false,
         {{.serial = "A", .ios = "15.0", .image = legacy_here}},
         "ok,ok,ok,ok,ok,ok,ok",
         ""},
        {"17.5 mounted",
         false,
         {{.serial = "A", .ios = "17.5", .developer_mode = true, .image = mounted}},
         "ok,ok,ok,ok,ok,ok,ok",
         ""},
        {"17.5 with a kept ticket",
         false,
         {{.serial = "A", .ios = "17.5", .developer_mode = true, .image = kept}},
         "ok,ok,ok,ok,ok,ok,ok",
         ""},
        {"17.5 to be signed",
         false,
         {{.serial = "A", .ios = "17.5", .developer_mode = true, .image = must_sign}},
         "ok,ok,ok,ok,ok,ok,ok",
         ""},
        {"26.0 the personalized image predates: a cryptex",
         false,
         {{.serial = "A", .ios = "26.0", .developer_mode = true, .image = cryptex}},
         "ok,ok,ok,ok,ok,ok,ok",
         ""},
        {"26.0 no image serves it",
         false,
         {{.serial = "A", .ios = "26.0", .developer_mode = true, .image = predates}},
         "ok,ok,ok,ok,ok,to do,to do",
         "download_image"},
        {"17.5 without image",
         false,
         {{.serial = "A", .ios = "17.5", .developer_mode = true, .image = modern_missing}},
         "ok,ok,ok,ok,ok,to do,to do",
         "download_image"},
    };
    // The rows share one library, so its journal grows from row to row; the last entry is the one
    // looked at below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib->usbmuxd_down = c.usbmuxd_down;
        lib->phones = c.phones;
        const SetupReport report = run(check_setup(*lib, std::nullopt));
        std::string states, actions;
        for (const auto& step : report.steps) {
            // The comma goes before each state but the first, giving the form used in the table,
            // such as "ok,ok,to do".
            states += (states.empty() ? "" : ",") + std::string(state_text(step.state));
            if (step.action)
                actions += (actions.empty() ? "" : ",") + *step.action;
            EXPECT_FALSE(step.detail.empty()) << step.id;
            // Recognised by its exact wording. If check_setup words this differently, the waiting
            // steps count as open ones and are required to carry a fix.
            const bool waits = step.detail == "Checked once the step above is done.";
            // A step that is not done must tell the user what to do, unless it only waits for the
            // one above it.
            if (step.state != SetupStep::State::ok && !waits) {
                EXPECT_TRUE(step.fix.has_value()) << step.id << ": nothing says what to do";
            }
        }
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(actions, c.actions);
        // The expected readiness is worked out from the row's own states, so it cannot disagree
        // with them: a single "to do" or "failed" makes it false.
        EXPECT_EQ(report.ready, c.states.find("to do") == std::string::npos &&
                                    c.states.find("failed") == std::string::npos);
        // Left out for rows without a phone and for a phone that refuses, since those give no
        // client that could be closed.
        if (!c.phones.empty() && !c.phones[0].refuses) {
            EXPECT_EQ(lib->journal.back(), "lockdown.close A") << "the client is closed";
        }
    }
}

// The step that stops the walk says what happened in its own words, the
// phone the check asked is the one named (by udid, or the first attached),
// and nothing the check opened stays open.
// A usbmuxd that does not answer is started when it is installed, and
// installed when it is not.
TEST_F(SetupCheckTest, AQuietUsbmuxdIsStartedWhenItIsInstalled) {
    lib->usbmuxd_down = true;
    struct Case {
        bool installed;
        std::string detail;
        std::string fix;
    };
    for (const Case& c :
         {Case{true, "usbmuxd is installed but not running.",
               "Start it (sudo systemctl start usbmuxd, or plug the phone in), then check again."},
          Case{false, "Phones are reached through the usbmuxd service, which does not answer.",
               USBMUXD_UNREACHABLE}}) {
        SCOPED_TRACE(c.installed);
        // The third argument answers whether usbmuxd is installed. It captures the row by
        // reference, which is fine because it is used only while the check runs.
        const SetupReport report =
            run(check_setup(*lib, std::nullopt, [&] { return c.installed; }));
        // at(0) throws on an empty report, and a wrong first step ends the test, so the two
        // comparisons below do look at the usbmuxd step.
        ASSERT_EQ(report.steps.at(0).id, "usbmuxd");
        EXPECT_EQ(report.steps[0].detail, c.detail);
        // The fix is optional, so a missing one fails the comparison too.
        EXPECT_EQ(report.steps[0].fix, c.fix);
        for (const auto& step : report.steps)
            EXPECT_FALSE(step_about(step.id).empty()) << step.id;
    }
}

TEST_F(SetupCheckTest, TheStepThatStopsItSaysWhyAndNothingStaysOpen) {
    struct Case {
        std::string name;
        std::vector<ScriptedPhone> phones;
        // Without a value the check takes the first phone attached. "Z" matches none of the
        // phones, and "B" picks the second of two.
        std::optional<std::string> udid;
        // Changes the new library before the check runs, for instance to make a step fail; empty
        // when the phones alone describe the case.
        std::function<void(ScriptedLibrary&)> script;
        std::string step;    // the id of the step looked at
        std::string state;   // its state
        std::string detail;  // part of its detail
        // The three are joined by spaces, so the trailing space in "A iPhone " is meant: the phone
        // whose queries fail is named by the fallback, and its iOS is left empty.
        std::string phone;   // the udid, name and iOS the report names, or empty for none
    };
    // Together with the first table these rows fix the version boundary: 17.0 and 17.2 fail the
    // iOS step, while 16.1 and 17.4 pass it by different routes.
    const Case cases[] = {
        {"a wanted phone that is gone",
         {{.serial = "A"}},
         "Z",
         {},
         "phone",
         "to do",
         "That iPhone is not plugged in any more.",
         ""},
        {"the wanted phone among several",
         {{.serial = "A"}, {.serial = "B", .name = "Bo's iPhone", .ios = "16.1"}},
         "B",
         {},
         "ios",
         "ok",
         "iOS 16.1: the position goes through the developer location service",
         "B Bo's iPhone 16.1"},
        {"a phone that answers oddly",
         {{.serial = "A", .query_fails = true}},
         {},
         {},
         "trust",
         "failed",
         "The iPhone did not answer: DeviceError: lockdown query failed",
         "A iPhone "},
        {"17.0 needs an admin tunnel",
         {{.serial = "A", .ios = "17.0"}},
         {},
         {},
         "ios",
         "failed",
         "iOS 17.0.",
         "A Ann's iPhone 17.0"},
        {"17.4 takes the tunnel",
         {{.serial = "A", .ios = "17.4", .developer_mode = true}},
         {},
         {},
         "ios",
         "ok",
         "no administrator rights needed",
         "A Ann's iPhone 17.4"},
        {"Developer Mode off",
         {{.serial = "A", .ios = "17.5", .developer_mode = false}},
         {},
         {},
         "developer_mode",
         "to do",
         "Developer Mode is off.",
         "A Ann's iPhone 17.5"},
        {"the image mounter does not answer",
         {{.serial = "A", .ios = "17.5", .developer_mode = true}},
         {},
         [](ScriptedLibrary& l) {
             // The key is the name the fake lockdown passes to step(). The error thrown there must
             // reach the detail as its type and text, "DeviceError: gone".
             l.fail["image_status"] = fails_with(FailureKind::device, "gone");
         },
         "disk_image",
         "failed",
         "The phone's image mounter did not answer: DeviceError: gone",
         "A Ann's iPhone 17.5"},
        {"no image for a legacy phone",
         {{.serial = "A", .ios = "16.2", .image = {}}},
         {},
         {},
         "disk_image",
         "to do",
         "No developer disk image for iOS 16.2 is here yet",
         "A Ann's iPhone 16.2"},
        {"the cryptex route needs a ticket at connect",
         {{.serial = "A",
           .ios = "26.0",
           .developer_mode = true,
           .image = {false, "the cryptex developer disk image", std::nullopt, ImageRoute::cryptex,
                     "a cryptex instead"}}},
         {},
         {},
         "signing",
         "ok",
         "cryptex ticket at connect",
         "A Ann's iPhone 26.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new library for each row, so the journal counts belong to this row alone and a failure
        // scripted for one row does not reach the next.
        lib = std::make_shared<ScriptedLibrary>(io);
        lib->phones = c.phones;
        // An empty std::function must not be called; it would throw.
        if (c.script)
            c.script(*lib);
        const SetupReport report = run(check_setup(*lib, c.udid));
        const auto step = std::find_if(report.steps.begin(), report.steps.end(),
                                       [&](const SetupStep& s) { return s.id == c.step; });
        // Ends the test when the report has no step with that id, because the iterator is
        // dereferenced below.
        ASSERT_NE(step, report.steps.end());
        EXPECT_EQ(state_text(step->state), c.state);
        // Only a part is compared, so the table can hold the words that matter; the full detail is
        // printed when they are not found.
        EXPECT_NE(step->detail.find(c.detail), std::string::npos) << step->detail;
        // A report that names no phone gives an empty text, which is what the row with the missing
        // "Z" expects.
        const std::string phone =
            report.phone ? report.phone->udid + " " + report.phone->name + " " + report.phone->ios
                         : "";
        EXPECT_EQ(phone, c.phone);
        // Checked for the failing rows as well: an error from a query or from the image mounter
        // must not leave the client open.
        expect_every_client_closed();
    }
}

}  // namespace
