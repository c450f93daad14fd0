// The tunnel, HTTP/2, keyed-archive and DTX codecs against captured
// byte-exact examples, and what their readers refuse.
#include <gtest/gtest.h>

#include "backend/device/wire/cdtunnel.hpp"
#include "backend/device/wire/dtx.hpp"
#include "backend/device/wire/http2_frames.hpp"
#include "backend/device/wire/keyed_archive.hpp"
#include "backend/device/wire/wire_bytes.hpp"
#include "tests/device/vectors.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace wandrel::testing;
using namespace wandrel::device;

TEST(Http2, ClientOpeningIsTheCapturedSequenceUpToItsBlindAcknowledgement) {
    // The captured client acknowledges SETTINGS the phone has not sent yet;
    // ours waits for the phone's and sends the same frame then, between the
    // preface and the streams.
    const json v = vector_named("http2.rsd_client_handshake.sequence");
    std::string expected;
    for (const auto& frame : v["frames"])
        expected += frame["hex"].get<std::string>();
    // The vector is first held against itself: its whole must equal its frames joined, so that
    // cutting the last frame off below falls on a frame boundary.
    EXPECT_EQ(v["hex"].get<std::string>(), expected);
    const std::string blind_ack = v["frames"].back()["hex"].get<std::string>();
    ASSERT_TRUE(expected.ends_with(blind_ack));
    // Both sides are hex text, so the sizes subtracted here count hex digits, two for each byte on
    // the wire.
    EXPECT_EQ(hex(http2::client_preface() + http2::client_streams()),
              expected.substr(0, expected.size() - blind_ack.size()));
    EXPECT_EQ(hex(http2::settings_ack()), blind_ack);
}

TEST(Http2, ReaderCutsFramesAsBytesArriveAndRefusesHugeOnes) {
    const std::string opening = http2::client_preface() + http2::client_streams();
    http2::FrameReader reader;
    std::vector<http2::Frame> frames;
    // Byte by byte, after the preface: every frame comes out whole.
    for (char c : opening.substr(http2::PREFACE.size())) {
        // The view points at a loop variable that is gone after this pass, so the reader has to
        // keep its own copy of the bytes of an unfinished frame.
        reader.feed(std::string_view(&c, 1));
        while (auto f = reader.next())
            frames.push_back(*f);
    }
    // An assertion that stops the test, because the indexing below would run past the end of a
    // shorter vector.
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[0].type, http2::SETTINGS);
    EXPECT_EQ(frames[3].stream, 1u);
    EXPECT_EQ(frames[6].stream, 3u);

    http2::FrameReader huge;
    // The explicit length 9 keeps the zero bytes, which would otherwise end the string early. The
    // first three bytes announce a payload of 16777215 bytes, and the refusal has to come from
    // this header alone, before any payload is fed.
    huge.feed(std::string("\xff\xff\xff\x00\x00\x00\x00\x00\x01", 9));
    EXPECT_THROW(huge.next(), std::runtime_error);
}

// Files larger than the phone's window go out as its SETTINGS and
// WINDOW_UPDATEs allow, in frames no larger than it takes.
TEST(Http2, SendWindowFollowsThePeersSettingsAndUpdates) {
    http2::SendWindow window;
    // A budget is the smallest of three limits: the stream's window, the connection's window and
    // the frame size. Both windows start at 65535 here, so the frame size decides.
    EXPECT_EQ(window.budget(5), 16384u) << "the default frame size";
    window.spend(5, 60000);
    // Now the windows decide: 65535 - 60000 leaves 5535, less than one full frame.
    EXPECT_EQ(window.budget(5), 5535u);
    window.spend(5, 5535);
    EXPECT_EQ(window.budget(5), 0u);
    EXPECT_EQ(window.budget(7), 0u) << "the connection's window is shared";

    auto update = [](std::uint32_t stream, std::uint32_t increment) {
        std::string payload;
        wire::put_be<std::uint32_t>(payload, increment);
        return http2::Frame{.type = http2::WINDOW_UPDATE, .stream = stream, .payload = payload};
    };
    // Stream 0 stands for the connection, whose window goes from 0 to 100000. Stream 7 has spent
    // nothing of its own, so it is back to a full frame, while stream 5 stays at 0 until its own
    // update.
    EXPECT_TRUE(window.apply(update(0, 100000)));
    EXPECT_EQ(window.budget(5), 0u) << "the stream's own window is still spent";
    EXPECT_EQ(window.budget(7), 16384u);
    EXPECT_TRUE(window.apply(update(5, 1000)));
    EXPECT_EQ(window.budget(5), 1000u);

    // A larger initial window moves the open streams' windows with it, and
    // a larger frame size lets bigger frames go.
    std::string settings;
    // A SETTINGS payload is a run of entries, each a 16-bit identifier and a 32-bit value,
    // big-endian. 0x4 is the initial window size and 0x5 the largest frame size.
    wire::put_be<std::uint16_t>(settings, 0x4);
    wire::put_be<std::uint32_t>(settings, 65535 + 50000);
    wire::put_be<std::uint16_t>(settings, 0x5);
    wire::put_be<std::uint32_t>(settings, 1 << 20);
    EXPECT_TRUE(window.apply({.type = http2::SETTINGS, .payload = settings}));
    // The initial window grew by 50000, and that difference is added to what the stream had left:
    // 1000 + 50000 = 51000. With frames of up to 1048576 bytes allowed, the frame size no longer
    // cuts it down.
    EXPECT_EQ(window.budget(5), 51000u);
    // Stream 9 starts with the new 115535, but SETTINGS leaves the connection's window alone, so
    // its 100000 is the smaller limit.
    EXPECT_EQ(window.budget(9), 100000u) << "the connection's window bounds a new stream";
    // False tells that the frame changed no window: DATA is none of its business, and a SETTINGS
    // acknowledgement carries no values.
    EXPECT_FALSE(window.apply({.type = http2::DATA, .stream = 1, .payload = "x"}));
    EXPECT_FALSE(window.apply({.type = http2::SETTINGS, .flags = http2::FLAG_ACK}));
}

TEST(CdTunnel, RequestAndResponseMatchTheExamples) {
    EXPECT_EQ(hex(cdtunnel::encode_request()),
              vector_named("cdtunnel.client_handshake_request.mtu_16000")["hex"]);

    const std::string response =
        unhex(vector_named("cdtunnel.server_handshake_response.sample")["hex"]);
    // Nine bytes are too few to tell the size. An empty result means more bytes are needed, unlike
    // the exception for a wrong beginning.
    EXPECT_EQ(cdtunnel::framed_size(response.substr(0, 9)), std::nullopt);
    EXPECT_EQ(cdtunnel::framed_size(response), response.size());
    const auto p = cdtunnel::parse_response(response);
    EXPECT_EQ(p.address, "fd7a:1b2c:3d4e::2");
    EXPECT_EQ(p.mtu, 16000u);
    EXPECT_EQ(p.server_address, "fd7a:1b2c:3d4e::1");
    EXPECT_EQ(p.rsd_port, 58783);
    EXPECT_EQ(cdtunnel::encode_response(p), response);
}

TEST(CdTunnel, RefusesWhatIsNoHandshakeAnswer) {
    EXPECT_THROW(cdtunnel::framed_size("HTTP/1.1 400"), std::runtime_error);
    const std::string refusals[] = {
        R"({"type":"error","message":"no"})",
        R"({"type":"serverHandshakeResponse","serverAddress":"fd00::1"})",
        "not json",
    };
    for (const std::string& text : refusals) {
        std::string framed(cdtunnel::MAGIC);
        // The length is two bytes, high byte first, so "not json" gets 0 and 8. The framing is
        // correct in each case, which leaves the body as the reason for the refusal.
        framed += static_cast<char>(text.size() >> 8);
        framed += static_cast<char>(text.size() & 0xFF);
        EXPECT_THROW(cdtunnel::parse_response(framed + text), std::runtime_error) << text;
    }
    // An IPv6 header has 40 bytes, so 39 call for more input. In the next check the header is
    // complete, but the upper half of 0x45 gives version 4 instead of 6.
    EXPECT_EQ(cdtunnel::ipv6_packet_size(std::string(39, '\x60')), std::nullopt);
    EXPECT_THROW(cdtunnel::ipv6_packet_size(std::string(40, '\x45')), std::runtime_error);
}

// The vectors' typed notation for archived values.
ordered_json archived_value(const json& typed) {
    // One-key object: its only key names the type.
    const std::string type = typed.begin().key();
    const auto& v = typed.begin().value();
    if (type == "dict") {
        // The vectors list a dict as pairs because a plain json object sorts its keys. The ordered
        // object keeps the listed order, which the byte-for-byte comparison of archives depends
        // on.
        ordered_json out = ordered_json::object();
        for (const auto& pair : v)
            out[pair[0].get<std::string>()] = archived_value(pair[1]);
        return out;
    }
    if (type == "integer")
        return v.get<std::int64_t>();
    if (type == "real")
        return v.get<double>();
    // Any other type name is taken as a string, and get throws if the value is something else.
    return v.get<std::string>();
}

TEST(KeyedArchive, WritesTheExamplesAndReadsEveryKnownForm) {
    int seen = 0;
    for (const auto& v : vectors()) {
        if (!v["name"].get<std::string>().starts_with("nskeyedarchiver."))
            continue;
        ++seen;
        const ordered_json value = archived_value(v["input"]["value"]);
        EXPECT_EQ(hex(keyed_archive::archive(value)), v["hex"]) << v["name"];
        EXPECT_EQ(keyed_archive::unarchive(unhex(v["hex"])), value) << v["name"];
        for (const auto& alt : v["alternates"])
            EXPECT_EQ(keyed_archive::unarchive(unhex(alt["hex"])), value) << v["name"];
    }
    // Without this count the test would pass having checked nothing if the name prefix stopped
    // matching.
    EXPECT_GE(seen, 8);
}

TEST(KeyedArchive, RefusesBrokenArchives) {
    const std::string good = keyed_archive::archive(ordered_json{{"a", 1}});
    // In turn: no input, a bare signature, an archive cut in half, and a whole archive whose
    // signature alone is spoilt.
    const std::string cases[] = {
        "",
        "bplist00",
        good.substr(0, good.size() / 2),
        keyed_archive::archive(nullptr).replace(0, 6, "xplist"),
    };
    for (const auto& bytes : cases)
        EXPECT_THROW(keyed_archive::unarchive(bytes), std::runtime_error) << hex(bytes);
}

dtx::Aux aux_from(const json& typed) {
    if (typed.contains("int32"))
        return dtx::aux_int32(typed["int32"].get<std::int32_t>());
    return dtx::aux_object(archived_value(typed["object"]));
}

TEST(Dtx, EncodesTheCallsOfTheLocationServiceByteForByte) {
    for (const char* name : {"dtx.a.notify_published_capabilities",
                             "dtx.b.request_channel_location_simulation", "dtx.c.simulate_location",
                             "dtx.d.stop_location_simulation", "dtx.channel_canceled_on_close"}) {
        const json v = vector_named(name);
        const json& in = v["input"];
        std::vector<dtx::Aux> aux;
        for (const auto& a : in["aux"])
            aux.push_back(aux_from(a));
        const dtx::Message m = dtx::call(in["message_id"], in["channel"], in["expects_reply"],
                                         in["selector"].get<std::string>(), aux);
        EXPECT_EQ(hex(dtx::encode(m)), v["hex"]) << name;
    }
}

TEST(Dtx, ReadsEveryWriterFormOfTheExamples) {
    for (const auto& v : vectors()) {
        if (!v["name"].get<std::string>().starts_with("dtx."))
            continue;
        const json& in = v["input"];
        std::vector<std::string> forms{v["hex"]};
        // The key is tested first because operator[] on a const json requires it to exist.
        // Alternates are forms to be read, not ones our encoder has to produce.
        if (v.contains("alternates") && v["alternates"].is_array())
            for (const auto& alt : v["alternates"])
                forms.push_back(alt["hex"]);
        for (const std::string& form : forms) {
            dtx::Reader reader;
            reader.feed(unhex(form));
            const auto m = reader.next();
            ASSERT_TRUE(m) << v["name"];
            EXPECT_EQ(m->id, in["message_id"].get<std::uint32_t>()) << v["name"];
            EXPECT_EQ(m->channel, in["channel"].get<std::int32_t>());
            EXPECT_EQ(m->expects_reply, in["expects_reply"].get<bool>());
            // A vector that leaves out the conversation index means 0.
            EXPECT_EQ(m->conversation, in.value("conversation_index", 0u));
            if (in.contains("selector")) {
                EXPECT_EQ(m->type(), dtx::DISPATCH) << v["name"];
                EXPECT_EQ(dtx::payload_value(*m), in["selector"]) << v["name"];
                ASSERT_EQ(m->aux.size(), in["aux"].size()) << v["name"];
                for (std::size_t i = 0; i < m->aux.size(); ++i) {
                    const json& a = in["aux"][i];
                    const ordered_json want = a.contains("int32") ? ordered_json(a["int32"])
                                                                  : archived_value(a["object"]);
                    EXPECT_EQ(dtx::aux_value(m->aux[i]), want) << v["name"];
                }
            } else {
                EXPECT_TRUE(m->aux.empty());
                EXPECT_TRUE(m->payload.empty());
            }
            // The form must be used up by its one message, with no second one made from left-over
            // bytes.
            EXPECT_FALSE(reader.next());
        }
    }
}

TEST(Dtx, JoinsFragmentsAndRefusesForeignBytes) {
    // A reply split into a header-only first fragment and two parts.
    dtx::Message reply{.id = 9, .conversation = 1, .channel = 1, .payload_flags = dtx::OBJECT};
    reply.payload = keyed_archive::archive("done");
    const std::string whole = dtx::encode(reply);
    const std::string header = whole.substr(0, dtx::FRAGMENT_HEADER_SIZE);
    const std::string body = whole.substr(dtx::FRAGMENT_HEADER_SIZE);
    auto fragment = [&](std::uint16_t index, std::string part, std::uint32_t size) {
        std::string f = header;
        // The header of the unsplit message serves as a template: index, count and size are
        // overwritten, and the id, channel and other fields stay as encoded. One byte is enough
        // for the indexes 0 to 2.
        f[8] = static_cast<char>(index);
        f[10] = 3;  // count
        // The size goes in low byte first: 300 becomes 44, 1, 0, 0.
        for (int i = 0; i < 4; ++i)
            f[12 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        return f + part;
    };
    const std::size_t half = body.size() / 2;
    // The first fragment states the size of the whole body though no body follows it, while the
    // later two state their own part. The last takes the odd byte: a body of 301 splits into 150
    // and 151.
    const std::string stream = fragment(0, "", static_cast<std::uint32_t>(body.size())) +
                               fragment(1, body.substr(0, half), half) +
                               fragment(2, body.substr(half), body.size() - half);
    dtx::Reader reader;
    std::optional<dtx::Message> got;
    for (char c : stream) {
        reader.feed(std::string_view(&c, 1));
        // One call for each byte is enough, as a single byte can complete no more than one
        // message.
        if (auto m = reader.next())
            got = m;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 9u);
    EXPECT_EQ(dtx::payload_value(*got), "done");

    dtx::Reader foreign;
    foreign.feed(std::string(40, 'x'));
    // Foreign bytes must throw, since an empty result would leave the caller waiting for a message
    // that cannot come.
    EXPECT_THROW(foreign.next(), std::runtime_error);
}

}  // namespace
