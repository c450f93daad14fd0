// The XPC encoder and decoder against captured byte-exact examples.
#include "backend/device/wire/xpc.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/device/core_device/host_identity.hpp"
#include "tests/device/vectors.hpp"

namespace {

using nlohmann::json;
using namespace wandrel::testing;
using namespace wandrel::device::xpc;

// The vectors' notation: one-key objects naming the type.
Value from_notation(const json& j) {
    // One-key object: its only key names the type.
    const std::string type = j.begin().key();
    const auto& v = j.begin().value();
    if (type == "null")
        return {Null{}};
    if (type == "bool")
        return {v.get<bool>()};
    if (type == "int64")
        return {v.get<std::int64_t>()};
    // Written as hexadecimal text, unlike int64, and parsed in base 16.
    if (type == "uint64")
        return {static_cast<std::uint64_t>(std::stoull(v.get<std::string>(), nullptr, 16))};
    if (type == "double")
        return {v.get<double>()};
    if (type == "string")
        return {v.get<std::string>()};
    if (type == "data") {
        const std::string raw = unhex(v.get<std::string>());
        return {Data(raw.begin(), raw.end())};
    }
    if (type == "uuid") {
        // 36 characters lose their four dashes and become 32 digits, or 16 bytes. The copy below
        // does not check the length, so a vector must hold a complete UUID.
        std::string digits;
        for (char c : v.get<std::string>())
            if (c != '-')
                digits += c;
        const std::string raw = unhex(digits);
        Uuid u;
        std::copy(raw.begin(), raw.end(), u.begin());
        return {u};
    }
    if (type == "array") {
        Array items;
        for (const auto& item : v)
            items.push_back(from_notation(item));
        return {items};
    }
    // What is left is taken for a dictionary, written as a list of [key, value] pairs so that the
    // order of the members, which shows in the encoded bytes, is kept.
    Dict members;
    for (const auto& pair : v)
        members.emplace_back(pair[0].get<std::string>(), from_notation(pair[1]));
    return {members};
}

TEST(Xpc, EncodesAndDecodesEveryExampleByteForByte) {
    int seen = 0;
    for (const auto& vector : vectors()) {
        // The vectors cover other layers as well; `seen` counts those that belong here.
        if (vector["layer"] != "remotexpc.xpc")
            continue;
        ++seen;
        const auto& input = vector["input"];
        Message m;
        m.flags =
            static_cast<std::uint32_t>(std::stoul(input["flags"].get<std::string>(), nullptr, 16));
        m.id = input["message_id"].get<std::uint64_t>();
        // A null body leaves m.body empty, which is a message without a body and not one whose
        // body is the Null value.
        if (!input["body"].is_null())
            m.body = from_notation(input["body"]);
        const std::string expected = vector["hex"];
        EXPECT_EQ(hex(encode(m)), expected) << vector["name"];

        // Decoded from the captured bytes, not from what encode() made, so that an error the two
        // share cannot cancel out.
        const Message back = decode(unhex(expected));
        EXPECT_EQ(back.flags, m.flags) << vector["name"];
        EXPECT_EQ(back.id, m.id) << vector["name"];
        EXPECT_EQ(back.body, m.body) << vector["name"];
        // Two hex digits stand for one byte.
        EXPECT_EQ(framed_size(unhex(expected)), expected.size() / 2);
    }
    // Without this the test would pass on a vector file in which no entry matches the layer.
    EXPECT_GE(seen, 7);
}

TEST(Xpc, FindsServicePortsInTheHandshake) {
    for (const auto& vector : vectors()) {
        if (vector["name"] != "xpc.rsd_handshake_reply.sample")
            continue;
        const Message m = decode(unhex(vector["hex"]));
        const Value* port =
            m.body->find("Services")->find("com.apple.instruments.dtservicehub")->find("Port");
        ASSERT_NE(port, nullptr);
        // The handshake carries the port as text, so the variant holds a string here.
        EXPECT_EQ(std::get<std::string>(port->v), "49664");
    }
}

// A phone may put values of types we have no use for into its handshake;
// they must not cost us the service list.
TEST(Xpc, SkipsTypesItDoesNotKnowAndKeepsTheRest) {
    // The order matters: "when" comes before the unknown type and survives, while "late" comes
    // after it and is lost. "when" starts as a 64-bit integer, so giving it another type leaves
    // its eight bytes of content in place.
    Dict properties{{"when", Value{std::uint64_t{1700000000000000000}}},
                    {"odd", Value{Data{1, 2, 3, 4, 5, 6, 7, 8}}},
                    {"late", Value{std::string("lost with the rest of its dictionary")}}};
    Dict services{
        {"com.apple.instruments.dtservicehub", Value{Dict{{"Port", Value{std::string("49664")}}}}}};
    std::string bytes =
        encode({FLAG_ALWAYS | FLAG_DATA, 0,
                Value{Dict{{"Properties", Value{properties}}, {"Services", Value{services}}}}});
    // Retype "when" as a date and "odd" as a type no reader here knows.
    auto retype = [&](const std::string& key, std::uint32_t type) {
        // The terminating NUL belongs to the search, so that a longer key starting with the same
        // letters does not match.
        std::size_t at = bytes.find(key + '\0');
        ASSERT_NE(at, std::string::npos);
        // The type follows the key, which is padded with its NUL to a multiple of four: "when"
        // takes 5 bytes and moves on by 8, "odd" takes 4 and moves on by 4. The type is then
        // written low byte first.
        at += (key.size() + 1 + 3) / 4 * 4;
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((type >> (8 * i)) & 0xFF);
    };
    retype("when", 0x7000);
    retype("odd", 0x13000);
    const Message m = decode(bytes);
    const Value* kept = m.body->find("Properties");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::get<Dict>(kept->v).size(), 1u) << "the date is kept as a placeholder";
    // Services comes after the damaged dictionary, so finding it shows that decoding picked up
    // again behind Properties.
    const Value* port = m.body->find("Services")->find("com.apple.instruments.dtservicehub");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(std::get<std::string>(port->find("Port")->v), "49664");
}

TEST(HostIdentity, TheUuidIsKeptAcrossRunsAndADamagedFileIsReplaced) {
    namespace fs = std::filesystem;
    // The process id keeps test programs that run at the same time out of each other's folder.
    const fs::path folder =
        fs::temp_directory_path() / ("wandrel-host-" + std::to_string(::getpid()));
    // The first call below has to manage without the folder, let alone the file.
    fs::remove_all(folder);
    const fs::path file = folder / "host-id";
    const Uuid first = wandrel::device::host_uuid(file);
    EXPECT_EQ(wandrel::device::host_uuid(file), first);
    // The version is the upper half of byte 6.
    EXPECT_EQ(first[6] >> 4, 4) << "a version 4 UUID";
    std::string text;
    std::getline(std::ifstream(file), text);
    EXPECT_EQ(text, wandrel::device::uuid_text(first));
    // The damaged text must be neither returned nor left in place: the next call yields a new
    // UUID, and the one after that reads the same one back.
    std::ofstream(file, std::ios::trunc) << "not a uuid\n";
    const Uuid second = wandrel::device::host_uuid(file);
    EXPECT_NE(second, first);
    EXPECT_EQ(wandrel::device::host_uuid(file), second);
    fs::remove_all(folder);
}

// Files go with a message as announcements (type 0x1A000, the id, then a
// dictionary {"s": size}); each file's stream opens with a bodiless wrapper
// flagged as a file-transfer request and carrying the same id.
TEST(Xpc, AnnouncesFilesAndOpensTheirStreamsByteForByte) {
    const Message announcing{FLAG_ALWAYS | FLAG_DATA | FLAG_WANTING_REPLY, 1,
                             Value{Dict{{"image", Value{FileTransfer{1, 0x1234}}}}}};
    // The lengths nest: the inner dictionary has 0x14 = 20 bytes (count 4, key 4, type 4, size 8),
    // the outer one 0x34 = 52, and the body 0x44 = 68 with the 16 bytes before the outer count.
    // Numbers are little-endian, so 0x1234 reads 3412.
    const std::string expected =
        "920bb029"
        "01010100"
        "4400000000000000"
        "0100000000000000"
        "42371342"
        "05000000"
        "00f00000"
        "34000000"
        "01000000"
        "696d616765000000"  // "image", padded
        "00a00100"
        "0100000000000000"  // the transfer's id
        "00f00000"
        "14000000"
        "01000000"
        "73000000"  // "s"
        "00400000"
        "3412000000000000";
    EXPECT_EQ(hex(encode(announcing)), expected);
    EXPECT_EQ(decode(unhex(expected)).body, announcing.body);

    // No body means a length of zero and nothing after the 24 bytes of the wrapper, not even the
    // body's own magic.
    const Message opening{FLAG_ALWAYS | FLAG_FILE_TX_STREAM_REQUEST, 3, std::nullopt};
    EXPECT_EQ(hex(encode(opening)),
              "920bb029"
              "01001000"
              "0000000000000000"
              "0300000000000000");
}

TEST(Xpc, RefusesBrokenMessages) {
    const std::string good =
        encode({FLAG_ALWAYS | FLAG_DATA, 3, Value{Dict{{"a", Value{std::string("b")}}}}});
    // The explicit length 4 is needed because a string built from a bare literal would end at its
    // first NUL. The extra "x" shows that decode() takes exactly one message and nothing after it.
    const std::string cases[] = {
        good.substr(0, good.size() - 1),                      // cut short
        std::string("\x00\x00\x00\x00", 4) + good.substr(4),  // wrong magic
        good + "x",                                           // length does not match
    };
    for (const auto& bytes : cases)
        EXPECT_THROW(decode(bytes), std::runtime_error);
    // Ten bytes are less than the 24-byte wrapper, so the size is not known yet: that is an empty
    // answer, not an error.
    EXPECT_EQ(framed_size(good.substr(0, 10)), std::nullopt);
}

}  // namespace
