#include "backend/device/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wandrel::device::scrub;
using wandrel::device::secret_hash;

TEST(SecretHash, IsLabelledShortAndStable) {
    EXPECT_EQ(secret_hash("abc"), "sha256:ba7816bf8f01");  // SHA-256 of "abc"
    EXPECT_EQ(secret_hash("abc"), secret_hash("abc"));
    EXPECT_NE(secret_hash("abc"), secret_hash("abd"));
}

// What may be secret goes, labelled, with its hash; the words around it and
// the things a helper needs (paths, versions, addresses, chip numbers) stay.
TEST(Scrub, ReplacesSecretsAndKeepsWhatHelps) {
    const std::string udid = "00008110-000A1B2C3D4E001E";
    const std::string pem =
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ\n-----END CERTIFICATE-----";
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"phone " + udid + ": ok", "phone [udid " + secret_hash(udid) + "]: ok"},
        {"lower " + std::string("00008110-000a1b2c3d4e001e"),
         "lower [udid " + secret_hash(udid) + "]"},
        {"old 0123456789abcdef0123456789abcdef01234567 phone",
         "old [udid " + secret_hash("0123456789abcdef0123456789abcdef01234567") + "] phone"},
        {"host 11111111-2222-3333-4444-555555555555.",
         "host [id " + secret_hash("11111111-2222-3333-4444-555555555555") + "]."},
        {"cert " + pem + " end", "cert [pem " + secret_hash(pem) + "] end"},
        {"cut -----BEGIN PRIVATE KEY-----\nMIIE",
         "cut [pem " + secret_hash("-----BEGIN PRIVATE KEY-----\nMIIE") + "]"},
        {"nonce 6e6f6e63652d6f662d7468652d70686f6e652121",
         "nonce [udid " + secret_hash("6e6f6e63652d6f662d7468652d70686f6e652121") + "]"},
        {"ticket deadbeefdeadbeef00", "ticket [hex " + secret_hash("deadbeefdeadbeef00") + "]"},
        {"bytes de ad be ef 00 11 22 33 44",
         "bytes [hex " + secret_hash("de ad be ef 00 11 22 33 44") + "]"},
        {"b64 dGlja2V0LWZyb20tdGhlLXNpZ25pbmctc2VydmVy=",
         "b64 [base64 " + secret_hash("dGlja2V0LWZyb20tdGhlLXNpZ25pbmctc2VydmVy=") + "]"},
        {"b64 bm9uY2Utb2YtdGhlLXBob25lISE",
         "b64 [base64 " + secret_hash("bm9uY2Utb2YtdGhlLXBob25lISE") + "]"},
        // Kept as they are.
        {"disk image: using /tmp/wandrel-modern-4242/Personalized/Restore/Image.dmg for iOS 17.4.1",
         "disk image: using /tmp/wandrel-modern-4242/Personalized/Restore/Image.dmg for iOS "
         "17.4.1"},
        {"tunnel open: we are fd7a:1b2c:3d4e::2, the phone fd7a:1b2c:3d4e::1",
         "tunnel open: we are fd7a:1b2c:3d4e::2, the phone fd7a:1b2c:3d4e::1"},
        {"chip 0x8110 board 0xC, iPhone14,2, port 58783",
         "chip 0x8110 board 0xC, iPhone14,2, port 58783"},
        {"2024-05-01 12:00:00,123 wandrel.device DEBUG status: connected",
         "2024-05-01 12:00:00,123 wandrel.device DEBUG status: connected"},
        {"CoreDeviceProxyServiceUnavailableBecauseLocked",
         "CoreDeviceProxyServiceUnavailableBecauseLocked"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrub(c.text, {udid}), c.expected) << c.text;
    // A short name of a phone goes only where it stands as given.
    EXPECT_EQ(scrub("FIRST: the first phone", {"FIRST"}),
              "[udid " + secret_hash("FIRST") + "]: the first phone");
}

}  // namespace
