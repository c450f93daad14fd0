// The DTX instruments client against the fake phone's instruments, over
// loopback TCP.
#include "backend/device/core_device/instruments.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "backend/device/failure.hpp"
#include "tests/device/fake_phone_services.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wandrel::device;
using wandrel::testing::connect_loopback;
using wandrel::testing::FakeInstruments;
using wandrel::testing::Journal;
using wandrel::testing::run_to_completion;

// Holds what both tests share: the loop, the journal the fake writes to and the client. Each
// test's phone is a local of the test body, so it is already gone when TearDown leaves the
// channel; leave has to work with the far end closed.
class Instruments : public ::testing::Test {
  protected:
    // Enters the instruments of `phone` and their location channel; gives
    // the failure, or "" when both opened.
    std::string open_location(FakeInstruments& phone, std::chrono::milliseconds wait) {
        // Kept in the member before anything is entered, so that TearDown can leave it even when
        // enter throws half-way.
        instruments_ = make_instruments_channel(connect_loopback, phone.port(), wait);
        try {
            run_to_completion(io_, [&]() -> asio::awaitable<void> {
                co_await instruments_->enter();
                co_await instruments_->location_channel()->enter();
            }());
        } catch (const DeviceError& e) {
            // Only a DeviceError becomes text; another kind of exception goes through and fails
            // the test.
            return e.what();
        }
        return "";
    }
    void TearDown() override {
        if (instruments_)
            run_to_completion(io_, instruments_->leave());
    }

    // The journaled calls in order, without acknowledgements, each cut after its first colon, so
    // arguments don't matter: "dtx 0 _requestChannelWithCode:identifier: 1 ..." becomes "dtx 0
    // _requestChannelWithCode:". A line with no colon would come out empty, since npos + 1 is 0.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& line : journal_.lines())
            if (line.starts_with("dtx ") && !line.starts_with("dtx answered"))
                out.push_back(line.substr(0, line.find(':') + 1));
        return out;
    }

    // Declared first so that it is destroyed last, after the channel that runs on it.
    asio::io_context io_;
    Journal journal_;
    std::shared_ptr<InstrumentsChannel> instruments_;
};

TEST_F(Instruments, AskForTheLocationChannelAfterThePhonePublishedItsCapabilities) {
    FakeInstruments phone("::1", journal_);
    EXPECT_EQ(open_location(phone, CAPABILITIES_WAIT), "");
    EXPECT_EQ(calls(), (std::vector<std::string>{"dtx 0 _notifyOfPublishedCapabilities:",
                                                 "dtx 0 _requestChannelWithCode:"}));
}

TEST_F(Instruments, GiveUpOnAPhoneThatNeverPublishesItsCapabilities) {
    FakeInstruments phone("::1", journal_, {.withholds_capabilities = true});
    // The short wait is what the test sits through before the client gives up.
    EXPECT_EQ(open_location(phone, 100ms),
              "The phone's developer instruments did not publish their capabilities.");
    // Our own capabilities went out; no channel was asked for.
    EXPECT_TRUE(journal_.wait_for("instruments closed"));
    EXPECT_EQ(calls(), (std::vector<std::string>{"dtx 0 _notifyOfPublishedCapabilities:"}));
}

}  // namespace
