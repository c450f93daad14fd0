// The service discovery's RemoteXPC connection against the fake phone's,
// over loopback TCP.
#include "backend/device/core_device/remote_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "backend/device/core_device/instruments.hpp"
#include "backend/device/failure.hpp"
#include "tests/device/fake_phone_services.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wandrel::device;
using wandrel::testing::connect_loopback;
using wandrel::testing::FakeDiscovery;
using wandrel::testing::Journal;
using wandrel::testing::run_to_completion;

// Each test gets its own loop, journal and connection. The connection is a member rather than a
// local of open, so it outlives the call and a test or TearDown can close it.
class Discovery : public ::testing::Test {
  protected:
    // Opens the service discovery of `phone`, giving it `settings_wait` for
    // its SETTINGS.
    ServicePorts open(FakeDiscovery& phone, std::chrono::milliseconds settings_wait) {
        // The coroutine reads its captures through this temporary lambda, which lives until the
        // full expression ends. That is long enough because run_to_completion returns only with
        // the result.
        return run_to_completion(io_, [&]() -> asio::awaitable<ServicePorts> {
            auto stream = co_await connect_loopback(phone.port());
            // Stored before it is opened, so a failed open still leaves a connection to close.
            connection_ = std::make_shared<DiscoveryConnection>(stream, xpc::Uuid{}, settings_wait);
            co_return co_await connection_->open(std::chrono::steady_clock::now() + 10s);
        }());
    }
    // Also runs after a test that has closed the connection itself, so close() must accept a
    // second call.
    void TearDown() override {
        if (connection_)
            connection_->close();
    }

    asio::io_context io_;
    Journal journal_;
    std::shared_ptr<DiscoveryConnection> connection_;
};

TEST_F(Discovery, SendsItsFirstMessageOnlyAfterAcknowledgingThePhonesSettings) {
    FakeDiscovery phone("::1", 0, {{INSTRUMENTS_SERVICE, 49664}}, journal_);
    EXPECT_EQ(open(phone, SETTINGS_WAIT).port_of(INSTRUMENTS_SERVICE), 49664);
    const auto lines = journal_.lines();
    // Guards the three indexed reads below.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "discovery settings acknowledged");
    EXPECT_EQ(lines[1], "discovery opening in order");
    // "discovery client Handshake" is 26 characters; whatever the line says after that is not
    // compared.
    EXPECT_EQ(lines[2].substr(0, 26), "discovery client Handshake");
}

TEST_F(Discovery, GivesUpOnAPhoneThatNeverSendsItsSettingsAndOpensNoStream) {
    FakeDiscovery phone("::1", 0, {{INSTRUMENTS_SERVICE, 49664}}, journal_,
                        FakeDiscovery::Options{.withholds_settings = true});
    try {
        // A short wait keeps the test quick, well inside open's limit of ten seconds.
        open(phone, 100ms);
        ADD_FAILURE() << "opened without the phone's SETTINGS";
    } catch (const DeviceError& e) {
        EXPECT_STREQ(
            e.what(),
            "The phone's service discovery did not start HTTP/2: its SETTINGS never came.");
    }
    // The journal is read only after the fake has noted the close, so stream data sent late would
    // still be counted.
    connection_->close();
    EXPECT_TRUE(journal_.wait_for("discovery closed"));
    const auto lines = journal_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "discovery client sent stream data"), 0);
}

}  // namespace
