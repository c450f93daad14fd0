/*
 * Works out how far a phone is from having its position set, as a list of steps with a state, a
 * text and sometimes an action. check_setup() goes from the usbmuxd service to the image's
 * signature and adds one step after another to a shared report. Where it cannot go on, its
 * finish() lambda has pad() fill in the later steps as waiting and then decides whether all is
 * ready. The order and ids of the steps tie check_setup(), pad() and step_about() together; the
 * action ids tie check_setup() to action_label().
 */
#include "setup_check.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>

#include "backend/device/demo_library.hpp"
#include "backend/device/failure.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;
using State = SetupStep::State;

const char* const DEVELOPER_MODE_REVEALED =
    "Developer Mode is now shown on the iPhone. On the phone: open Settings → Privacy & Security "
    "→ Developer Mode, turn it on and tap Restart. After the restart unlock the phone and tap "
    "Turn On, then check again here.";

namespace {

// An action id: check_setup() puts it in a step and action_label() turns it into the words for the
// user, so both must use this constant.
constexpr const char* REVEAL = "reveal_developer_mode";
// The advice for a usbmuxd that is installed but does not answer; without an installed one
// USBMUXD_UNREACHABLE is given instead.
constexpr const char* USBMUXD_NOT_RUNNING =
    "Start it (sudo systemctl start usbmuxd, or plug the phone in), then check again.";
constexpr const char* DOWNLOAD = "download_image";
constexpr const char* AFTER_ABOVE = "Checked once the step above is done.";

// A step that was not looked at. It counts as to do, so a report holding one is not ready, and it
// carries neither advice nor an action.
SetupStep waiting(std::string id, std::string title) {
    return SetupStep{std::move(id), std::move(title), State::to_do,
                     AFTER_ABOVE,   std::nullopt,     std::nullopt};
}

// The steps not reached yet, in order, from `from` on.
void pad(std::vector<SetupStep>& steps) {
    // Must list the steps in the order check_setup() adds them, with the same ids and titles,
    // since pad() goes by position and compares no ids.
    static const std::pair<const char*, const char*> all[] = {
        {"usbmuxd", "usbmuxd reachable"},
        {"phone", "iPhone plugged in"},
        {"trust", "Paired and trusted"},
        {"ios", "iOS version"},
        {"developer_mode", "Developer Mode on"},
        {"disk_image", "Developer disk image"},
        {"signing", "Apple's signature for the image"},
    };
    // The number of steps already there is the index of the first one missing. After a refusal at
    // "trust" there are 3, so "ios" (index 3) to "signing" (index 6) are added; with all 7 there
    // the loop does nothing.
    for (std::size_t i = steps.size(); i < std::size(all); ++i)
        steps.push_back(waiting(all[i].first, all[i].second));
}

// Closes a client whose answers are already in hand, so a failing close must not spoil the report.
// The pointer is taken by value, which keeps the client alive until the close is done.
awaitable<void> close_quietly(std::shared_ptr<Lockdown> client) {
    // There is no client when open_lockdown() itself failed.
    if (!client)
        co_return;
    try {
        co_await client->close();
    } catch (const std::exception&) {
    }
}

// Tells failures apart by their kind rather than their text. An exception that is no Failure gives
// a null pointer from the cast and so matches no kind.
bool is_kind(const std::exception& e, FailureKind kind) {
    const auto* f = dynamic_cast<const Failure*>(&e);
    return f && f->kind() == kind;
}

}  // namespace

std::string_view state_text(State state) {
    switch (state) {
        case State::ok:
            return "ok";
        case State::to_do:
            return "to do";
        case State::failed:
            return "failed";
    }
    // Reached by a value outside the enumerators, which then reads as a failure rather than as
    // done.
    return "failed";
}

// Explains a step for someone who has never set up a phone. The ids must match those in pad() and
// check_setup().
std::string_view step_about(std::string_view id) {
    static const std::pair<std::string_view, std::string_view> about[] = {
        {"usbmuxd",
         "usbmuxd is the small system service every program uses to talk to an iPhone over its "
         "cable."},
        {"phone", "The iPhone itself, plugged in with a cable that carries data and unlocked."},
        {"trust",
         "Trust is the phone's own question, shown when it is plugged in and unlocked, whether "
         "this computer may talk to it; tap Trust and enter the phone's passcode."},
        {"ios", "The phone's iOS version decides which disk image and which way in it needs."},
        {"developer_mode",
         "Developer Mode is a switch in the iPhone's settings (from iOS 16 on) that lets "
         "programs such as this one set its location."},
        {"disk_image",
         "The developer disk image is a small file from Apple that the phone loads to get its "
         "developer tools, the location setting among them."},
        {"signing",
         "Apple signs the disk image for each phone, so the phone knows it is genuine; this "
         "needs the internet once."},
    };
    for (const auto& [step, text] : about)
        if (step == id)
            return text;
    // An id without an explanation gives an empty text, not an error.
    return {};
}

std::string_view action_label(std::string_view action) {
    // Compares the characters, not the pointers, because one side is a string_view.
    if (action == REVEAL)
        return "Show Developer Mode in Settings";
    if (action == DOWNLOAD)
        return "Get the disk image";
    // An unknown action is its own label. The view then points into the caller's string, which has
    // to outlive it.
    return action;
}

// Runs the checks in the order in which they depend on each other and stops at the first that
// leaves nothing to ask the next one with. Failures of the library calls become steps of the
// report instead of exceptions. Without a wanted serial the first phone listed is checked.
awaitable<SetupReport> check_setup(DeviceLibrary& library, std::optional<std::string> wanted,
                                   std::function<bool()> installed) {
    // Local copies: g++ 12 mishandles coroutine parameters that lambdas capture.
    const std::optional<std::string> udid = std::move(wanted);
    const std::function<bool()> usbmuxd_there = std::move(installed);
    // Demo phones are ready at once, with an empty list of steps and a note in their place.
    if (library.imaginary())
        co_return SetupReport{true, std::nullopt, {}, DEMO_NOTHING_TO_CHECK};
    SetupReport report;
    auto& steps = report.steps;
    // Every way out after this point goes through here, so the report has its full list of steps
    // before readiness is judged. Padded steps are to do, which keeps a check that stopped early
    // from being ready.
    auto finish = [&]() -> SetupReport& {
        pad(steps);
        report.ready = std::all_of(steps.begin(), steps.end(),
                                   [](const SetupStep& s) { return s.state == State::ok; });
        return report;
    };

    std::vector<UsbmuxEntry> entries;
    // Kept apart from the list, because an empty list is a good answer that means no phone is
    // plugged in.
    std::optional<std::string> unreachable;
    try {
        entries = co_await library.list_devices();
    } catch (const std::exception& e) {
        unreachable = e.what();
    }
    // The installed check is called just in this case; when the caller passed no function, usbmuxd
    // counts as not installed.
    if (unreachable) {
        // Installed but not running is the usual case on Linux: it starts
        // when a phone is plugged in.
        const bool there = usbmuxd_there && usbmuxd_there();
        steps.push_back({"usbmuxd", "usbmuxd reachable", State::failed,
                         there ? "usbmuxd is installed but not running."
                               : "Phones are reached through the usbmuxd service, which does not "
                                 "answer.",
                         there ? USBMUXD_NOT_RUNNING : USBMUXD_UNREACHABLE, std::nullopt});
        co_return finish();
    }
    steps.push_back({"usbmuxd", "usbmuxd reachable", State::ok, "The usbmuxd service answers.",
                     std::nullopt, std::nullopt});

    // With a wanted serial the first entry bearing it is taken, so a phone listed over two
    // connections is checked over the one that comes first.
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const UsbmuxEntry& e) {
        return !udid || e.serial == *udid;
    });
    if (entry == entries.end()) {
        steps.push_back(
            {"phone", "iPhone plugged in", State::to_do,
             udid ? "That iPhone is not plugged in any more." : "No iPhone is plugged in.",
             "Plug the iPhone in with a data cable and unlock it.", std::nullopt});
        co_return finish();
    }
    steps.push_back({"phone", "iPhone plugged in", State::ok,
                     "An iPhone is attached (" + entry->connection + ").", std::nullopt,
                     std::nullopt});

    std::shared_ptr<Lockdown> client;
    // Filled from the usbmuxd entry beforehand, so the report can still name the phone by serial
    // and connection when the lockdown client cannot be opened or described.
    DeviceInfo info{entry->serial, "", "", "", entry->connection};
    std::exception_ptr refused;
    try {
        client = co_await library.open_lockdown(entry->serial, entry->connection);
        info = co_await describe_phone(*client, *entry);
    } catch (...) {
        // Held until after the handler, because C++ allows no co_await inside a catch block and
        // the client still has to be closed.
        refused = std::current_exception();
    }
    // Set before the refusal is looked at; the code below relies on report.phone having a value.
    report.phone = info;

    if (refused) {
        try {
            std::rethrow_exception(refused);
        } catch (const std::exception& e) {
            // A locked phone and an untrusting one wait for the user and are to do; other failures
            // count as failed and show their own text. The advice for those is the same as for a
            // missing trust.
            const bool locked = is_kind(e, FailureKind::password_required);
            const bool untrusted = is_kind(e, FailureKind::not_trusted);
            steps.push_back({"trust", "Paired and trusted",
                             locked || untrusted ? State::to_do : State::failed,
                             locked      ? "The iPhone is locked."
                             : untrusted ? "This computer is not trusted by the iPhone yet."
                                         : "The iPhone did not answer: " + friendly(e),
                             locked ? "Unlock the iPhone, then check again."
                                    : "Unlock the iPhone, tap Trust when it asks whether to "
                                      "trust this computer, enter the passcode, then check again.",
                             std::nullopt});
        }
        // The name is still empty when the phone could not be described.
        report.phone->name = report.phone->name.empty() ? "iPhone" : report.phone->name;
        // The client can be open even here, when opening it worked and describing the phone did
        // not.
        co_await close_quietly(client);
        co_return finish();
    }
    steps.push_back({"trust", "Paired and trusted", State::ok, "The iPhone trusts this computer.",
                     std::nullopt, std::nullopt});

    // Decides the wording here and, further down, that no signature is needed.
    const bool legacy = ios_path(info.ios) == IosPath::legacy;
    // This route is not served, so the check ends with the reason; the steps after it are left as
    // waiting.
    if (ios_path(info.ios) == IosPath::admin_tunnel) {
        steps.push_back({"ios", "iOS version", State::failed, "iOS " + info.ios + ".",
                         admin_tunnel_refusal(info.ios), std::nullopt});
        co_await close_quietly(client);
        co_return finish();
    }
    steps.push_back({"ios", "iOS version", State::ok,
                     "iOS " + info.ios +
                         (legacy ? ": the position goes through the developer location service "
                                   "once Xcode's disk image is mounted."
                                 : ": the position goes through a tunnel to the phone's "
                                   "developer services (no administrator rights needed)."),
                     std::nullopt, std::nullopt});

    std::optional<bool> developer_mode;
    std::optional<ImageStatus> image;
    std::optional<std::string> asked_failed;
    // Both questions share one try: if the first one throws, the second is not asked and `image`
    // stays empty, which the disk image step reports with the text kept here.
    try {
        developer_mode = co_await client->developer_mode();
        image = co_await client->image_status();
    } catch (const std::exception& e) {
        asked_failed = friendly(e);
    }
    // Closed on success and failure alike; the steps below use just the values already fetched.
    co_await close_quietly(client);

    if (!developer_mode)
        steps.push_back({"developer_mode", "Developer Mode on", State::ok,
                         "Not needed before iOS 16.", std::nullopt, std::nullopt});
    else if (*developer_mode)
        steps.push_back({"developer_mode", "Developer Mode on", State::ok, "Developer Mode is on.",
                         std::nullopt, std::nullopt});
    else
        steps.push_back(
            {"developer_mode", "Developer Mode on", State::to_do,
             "Developer Mode is off. On a phone never used for development its switch is hidden.",
             "Press Show Developer Mode in Settings, then on the phone: Settings → Privacy & "
             "Security → Developer Mode, turn it on, restart, unlock and tap Turn On.",
             REVEAL});

    // No status at all is a failure of the phone's answer, unlike a status that says no image is
    // here, which the user can mend by a download.
    if (!image) {
        steps.push_back(
            {"disk_image", "Developer disk image", State::failed,
             "The phone's image mounter did not answer: " + asked_failed.value_or("no answer"),
             "Unplug the iPhone, plug it in again, unlock it and check again.", std::nullopt});
        co_return finish();
    }
    // An empty route compares unequal, so a phone without a known route is not treated as a
    // cryptex one.
    const bool cryptex = image->route == ImageRoute::cryptex;
    // The order matters: a mounted image settles the step whatever else the status says. Next
    // comes an image ready to use, then a note on why no route serves the phone, and last the
    // plain case of no image. The last two offer the download.
    if (image->mounted)
        steps.push_back({"disk_image", "Developer disk image", State::ok,
                         "A developer disk image is mounted on the phone already.", std::nullopt,
                         std::nullopt});
    else if (!image->present.empty())
        steps.push_back({"disk_image", "Developer disk image", State::ok,
                         cryptex ? image->route_note : "Wandrel will mount " + image->present + ".",
                         std::nullopt, std::nullopt});
    else if (!image->route && !image->route_note.empty())
        // The images here predate this phone.
        steps.push_back({"disk_image", "Developer disk image", State::to_do, image->route_note,
                         "Press Get the disk image for the newest image, then check again.",
                         DOWNLOAD});
    else
        steps.push_back({"disk_image", "Developer disk image", State::to_do,
                         "No developer disk image for iOS " + info.ios +
                             " is here yet (Xcode ships it; Linux has none).",
                         "Press Get the disk image: Wandrel downloads Apple's image from a public "
                         "mirror; the phone checks Apple's signature before it uses it.",
                         DOWNLOAD});

    // Older phones come first because their status has no kept ticket: they would otherwise end up
    // as waiting, and the report could not become ready. The cryptex case also stands before the
    // ticket test and needs an image here; without one, a missing ticket answer leaves the step
    // waiting. A ticket still to be fetched counts as ok, since connecting asks for it without the
    // user's help.
    if (legacy)
        steps.push_back({"signing", "Apple's signature for the image", State::ok,
                         "Not needed before iOS 17.", std::nullopt, std::nullopt});
    else if (image->mounted)
        steps.push_back({"signing", "Apple's signature for the image", State::ok,
                         "Not needed: an image is mounted already.", std::nullopt, std::nullopt});
    else if (cryptex && !image->present.empty())
        steps.push_back({"signing", "Apple's signature for the image", State::ok,
                         "Wandrel asks Apple's signing server for a cryptex ticket at connect, "
                         "unless the phone has the image installed already: this needs an "
                         "internet connection.",
                         std::nullopt, std::nullopt});
    else if (!image->kept_ticket)
        steps.push_back(waiting("signing", "Apple's signature for the image"));
    else if (*image->kept_ticket)
        steps.push_back({"signing", "Apple's signature for the image", State::ok,
                         "The phone kept Apple's signature for this image from an earlier mount.",
                         std::nullopt, std::nullopt});
    else
        steps.push_back({"signing", "Apple's signature for the image", State::ok,
                         "Wandrel asks Apple's signing server for it once, at connect: this "
                         "needs an internet connection.",
                         std::nullopt, std::nullopt});
    // All seven steps are there by now, so nothing is padded and just the readiness is worked out.
    co_return finish();
}

}  // namespace wandrel::device
