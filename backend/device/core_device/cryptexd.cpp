/*
 * Drives the phone's cryptexd through a complete install of the developer disk image. Cryptexd's
 * public methods build an argv dictionary and pass it to routine(), which opens a connection,
 * makes one request and either returns the reply's argv or throws. The helpers above them turn
 * those loosely typed values into numbers, text and a ChipInstance. install_ddi_cryptex fixes the
 * order: the chip and the nonce both go into the signing request, so they are read before the
 * ticket is asked for. A Cryptexd holds just its connector and port, so its methods share nothing
 * else between calls.
 */
#include "backend/device/core_device/cryptexd.hpp"

#include <algorithm>
#include <optional>

#include "backend/common/log.hpp"
#include "backend/device/core_device/cryptexd_routine.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/wire/byte_stream.hpp"
#include "backend/device/wire/wire_bytes.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Each step at debug level (WANDREL_LOG=debug); no nonce, ticket or chip ID.
constexpr logging::Logger cryptex_log{"wandrel.device.modern"};

// The values Xcode sends with an install of the developer disk image.
constexpr std::uint64_t CLIENT_VERSION = 3;
// Signed, unlike the other numbers install() sends: the C++ type picks the XPC integer kind, so
// changing it changes the message.
constexpr std::int64_t IMAGE_TYPE_INDEX = 10;
constexpr std::uint64_t PERSISTENCE = 2;
constexpr std::uint64_t NONCE_PERSISTENCE = 1;
// The install's files, in the order of their transfer ids (1 to 5).
constexpr const char* FILE_KEYS[] = {"image", "trustcache", "im4m", "info", "volumehash"};

// Folds the uint64, int64 and bool kinds into one. A null pointer or another kind gives nullopt,
// so the result of find() can be passed straight in. A negative int64 wraps: -1 becomes
// 18446744073709551615, which argv_of still sees as a nonzero error.
std::optional<std::uint64_t> number(const xpc::Value* v) {
    if (!v)
        return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(&v->v))
        return *u;
    if (const auto* i = std::get_if<std::int64_t>(&v->v))
        return static_cast<std::uint64_t>(*i);
    if (const auto* b = std::get_if<bool>(&v->v))
        return *b ? 1 : 0;
    return std::nullopt;
}

// A missing value and one that is not a string both come back as "", so callers cannot tell them
// from a string that is really empty.
std::string text(const xpc::Value* v) {
    const auto* s = v ? std::get_if<std::string>(&v->v) : nullptr;
    return s ? *s : "";
}

// A routine's answer: its argv, or the failure cryptexd reports.
xpc::Value argv_of(const std::string& routine, const xpc::Value& reply) {
    // The presence of cferr alone means failure, whatever it holds. It is looked at before the
    // plain error number because it can carry a readable reason.
    if (const xpc::Value* failed = reply.find("cferr")) {
        const xpc::Value* info = failed->find("cferr_userinfo");
        std::string why = text(info ? info->find("NSLocalizedDescription") : nullptr);
        if (why.empty())
            why = "no reason given";
        throw DeviceError("The phone's cryptexd refused " + routine + ": " + why);
    }
    // An error of 0 is success, and so is an error value that number() cannot read.
    if (const auto error = number(reply.find("error")); error && *error != 0)
        throw DeviceError("The phone's cryptexd refused " + routine + ": error " +
                          std::to_string(*error));
    // A reply without argv still counts as success and yields a default Value. install() ignores
    // the result; the other callers look for their own keys in it.
    const xpc::Value* argv = reply.find("argv");
    return argv ? *argv : xpc::Value{};
}

}  // namespace

std::uint16_t cryptexd_port(const ServicePorts& services) {
    const auto port = services.port_of(CRYPTEXD_SERVICE);
    if (!port)
        throw DeviceError(
            "The phone lists no cryptexd, which installs the developer disk "
            "image on this iPhone; update it to iOS 17.4 or later.");
    const std::vector<std::string> features = services.features_of(CRYPTEXD_SERVICE);
    std::string lacking;
    // An empty feature list skips the check. Otherwise the missing names are joined for the
    // message: a phone listing just ReadIdentifiers gives "CryptexInstall", one listing neither
    // gives "CryptexInstall and ReadIdentifiers".
    for (const char* wanted : CRYPTEXD_FEATURES)
        if (!features.empty() &&
            std::find(features.begin(), features.end(), wanted) == features.end())
            lacking += (lacking.empty() ? "" : " and ") + std::string(wanted);
    // This failure has a kind of its own, unlike the one for an unlisted cryptexd, because another
    // disk image can get round it.
    if (!lacking.empty())
        throw DeviceError(FailureKind::disk_image_missing,
                          "The phone's cryptexd does not offer " + lacking +
                              ", which installing the developer disk image as a cryptex needs. "
                              "The image mounter can take it instead: copy the personalized "
                              "developer disk image of a newer Xcode, one that lists this "
                              "iPhone, into DeveloperDiskImages/Personalized (see README).");
    return *port;
}

std::string unwrap_nonce(std::string_view blob) {
    // Six bytes are the two leading ones plus the four of the length. The check also keeps size()
    // - 4 below from wrapping around.
    if (blob.size() < 6)
        throw DeviceError("The phone's cryptexd gave no nonce.");
    const std::size_t length = wire::get_le<std::uint32_t>(blob, blob.size() - 4);
    // The nonce must end before the length field. In a 38-byte blob the length sits at offset 34,
    // so 32 passes (2 + 32 = 34) and 33 is refused. A smaller length passes too, and the bytes
    // between nonce and length are ignored.
    if (length == 0 || 2 + length > blob.size() - 4)
        throw DeviceError("The phone's cryptexd gave a nonce of an unknown form.");
    return std::string(blob.substr(2, length));
}

ChipInstance chip_instance(const xpc::Value& argv) {
    // Only the chip and the ECID are required, and a value of a kind number() cannot read counts
    // as missing.
    const auto chip = number(argv.find("img4_chip_chip"));
    const auto ecid = number(argv.find("img4_chip_ecid"));
    if (!chip || !ecid)
        throw DeviceError("The phone's cryptexd did not identify the phone's chip.");
    // Production mode is a bool on most releases, a number on some.
    const auto production = number(argv.find("img4_chip_cpro"));
    // A missing board becomes 0 and a missing production mode counts as production. Family, type
    // and product class stay unset when the phone does not report them.
    return {.chip = *chip,
            .board = number(argv.find("img4_chip_bord")).value_or(0),
            .ecid = *ecid,
            .production = production.value_or(1) != 0,
            .family = number(argv.find("img4_chip_fchp")),
            .type = number(argv.find("img4_chip_type")),
            .product_class = number(argv.find("img4_chip_clas"))};
}

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended.
awaitable<xpc::Value> Cryptexd::routine(std::string name, xpc::Dict argv,
                                        std::vector<std::string> files, UploadProgress progress) {
    std::shared_ptr<ByteStream> stream = co_await connect_(port_);
    xpc::Dict body;
    // The name is copied, not moved, because the refusal message and the log line below still need
    // it.
    body.emplace_back("routine", xpc::Value{name});
    body.emplace_back("argv", xpc::Value{std::move(argv)});
    xpc::Value request{std::move(body)};
    const xpc::Value reply = co_await call_routine(std::move(stream), std::move(request),
                                                   std::move(files), std::move(progress));
    // Throws on a refusal, so "done" is logged only for a routine that cryptexd accepted.
    xpc::Value answer = argv_of(name, reply);
    cryptex_log.debug("cryptexd " + name + ": done");
    co_return answer;
}

awaitable<std::vector<std::string>> Cryptexd::installed() {
    std::string name = "copy-installed";
    const xpc::Value argv = co_await routine(std::move(name), xpc::Dict());
    std::vector<std::string> names;
    const xpc::Value* list = argv.find("remote-cryptex-array");
    // A missing or differently typed list gives no names, which install_ddi_cryptex reads as not
    // installed. An entry without a text identifier adds "", which cannot match DDI_CRYPTEX.
    if (const auto* items = list ? std::get_if<xpc::Array>(&list->v) : nullptr)
        for (const xpc::Value& item : *items)
            names.push_back(text(item.find("remote-cryptex-identifier")));
    co_return names;
}

awaitable<ChipInstance> Cryptexd::chip() {
    std::string name = "read-personalization-id";
    const xpc::Value argv = co_await routine(std::move(name), xpc::Dict());
    co_return chip_instance(argv);
}

awaitable<std::string> Cryptexd::nonce(std::uint64_t domain_handle) {
    // (g++ 12: no braced lists around co_await.)
    xpc::Dict selector;
    selector.emplace_back("nonce-domain-handle", xpc::Value{domain_handle});
    std::string name = "get-nonce";
    const xpc::Value argv = co_await routine(std::move(name), std::move(selector));
    const xpc::Value* blob = argv.find("nonce");
    // Only the binary data kind is accepted; a nonce sent as text is treated as no nonce.
    const auto* data = blob ? std::get_if<xpc::Data>(&blob->v) : nullptr;
    if (!data)
        throw DeviceError("The phone's cryptexd gave no nonce.");
    co_return unwrap_nonce(std::string(data->begin(), data->end()));
}

// The coroutine starts only when awaited, so `image` must live until then. Its files are copied
// into the request.
awaitable<void> Cryptexd::install(const CryptexImage& image, std::string ticket,
                                  UploadProgress progress) {
    plist_t identity = image.identity;
    auto value_text = [&](const char* key) { return plist_text(identity, key); };
    auto value_number = [&](const char* key) {
        return plist_number(plist_dict_get_item(identity, key));
    };
    // Stays 1 when the identity lacks the key or holds something other than a boolean there, so
    // the product class is used by default.
    std::uint8_t use_class = 1;
    if (plist_t node = plist_dict_get_item(identity, "Cryptex1,UseProductClass");
        node && plist_get_node_type(node) == PLIST_BOOLEAN)
        plist_get_bool_val(node, &use_class);
    // Its numbers must be uint64: cryptexd refuses int64 ones.
    xpc::Dict properties{
        {"Cryptex1,UseProductClass", xpc::Value{use_class != 0}},
        {"MountedCryptex", xpc::Value{false}},
        {"Cryptex1,SubType", xpc::Value{value_number("Cryptex1,SubType")}},
        {"Cryptex1,NonceDomain", xpc::Value{value_number("Cryptex1,NonceDomain")}}};
    // The versions as the identity has them (the oldest cryptex manifests have none).
    for (const auto& [key, manifest_key] :
         {std::pair{"Cryptex1,Version", "Cryptex1,Version"},
          std::pair{"Cryptex1,PreauthVersion", "Cryptex1,PreauthorizationVersion"}})
        if (plist_dict_get_item(identity, manifest_key))
            properties.emplace_back(key, xpc::Value{value_text(manifest_key)});
    // The order must match FILE_KEYS, since the loop below pairs the two by index; the ticket goes
    // third, under "im4m".
    std::vector<std::string> files{image.image, image.trust_cache, std::move(ticket), image.info,
                                   image.root_hash};
    xpc::Dict argv{{"auth", xpc::Value{std::uint64_t{0}}},
                   {"client-version", xpc::Value{CLIENT_VERSION}},
                   {"cryptex1-properties", xpc::Value{std::move(properties)}},
                   {"image-type-index", xpc::Value{IMAGE_TYPE_INDEX}},
                   {"nonce-persistence", xpc::Value{NONCE_PERSISTENCE}},
                   {"persistence", xpc::Value{PERSISTENCE}}};
    // Announces each file by id and size: index 0 is "image" with id 1, index 4 is "volumehash"
    // with id 5. call_routine numbers its file streams' transfers the same way, from position plus
    // one. The sizes have to be read here, before the files are moved into the call.
    for (std::size_t i = 0; i < files.size(); ++i)
        argv.emplace_back(FILE_KEYS[i], xpc::Value{xpc::FileTransfer{i + 1, files[i].size()}});
    std::string name = "install";
    // The answer is dropped because a refusal has already been thrown by routine().
    co_await routine(std::move(name), std::move(argv), std::move(files), std::move(progress));
}

awaitable<void> install_ddi_cryptex(Cryptexd& cryptexd, const CryptexImage& image,
                                    SigningServer signing, UploadProgress progress) {
    const std::vector<std::string> installed = co_await cryptexd.installed();
    // Returning here makes a repeated call cheap: no ticket is requested and no file is sent.
    if (std::find(installed.begin(), installed.end(), DDI_CRYPTEX) != installed.end()) {
        cryptex_log.debug("cryptexd lists the developer disk image installed already");
        co_return;
    }
    const ChipInstance chip = co_await cryptexd.chip();
    // Apple refuses a request for an image of another kind with a bare
    // status: the phone's own identifiers say which image it takes.
    check_cryptex_identity(image.identity, chip);
    // The identity names its nonce domain by handle.
    const std::uint64_t domain =
        plist_number(plist_dict_get_item(image.identity, "Cryptex1,NonceDomain"));
    // The ticket is requested for this nonce, so a new attempt has to read the nonce again and not
    // reuse an earlier ticket.
    const std::string nonce = co_await cryptexd.nonce(domain);
    cryptex_log.debug("cryptexd: asking the signing server for a Cryptex1 ticket");
    const Plist request = cryptex_signing_request(image.identity, chip, nonce);
    // Current servers answer under the Cryptex1 key, older ones the AP key.
    std::vector<std::string> keys{"Cryptex1,Ticket", "ApImg4Ticket"};
    std::string xml = plist_xml(request.get());
    std::string ticket = co_await ask_for_ticket(std::move(signing.post), std::move(signing.url),
                                                 std::move(xml), std::move(keys));
    cryptex_log.debug("cryptexd: ticket received; installing (" +
                      std::to_string(image.image.size()) + " bytes of image)");
    co_await cryptexd.install(image, std::move(ticket), std::move(progress));
    // Acceptance of the install is not taken as proof; the image must also appear in a fresh
    // listing.
    const std::vector<std::string> after = co_await cryptexd.installed();
    if (std::find(after.begin(), after.end(), DDI_CRYPTEX) == after.end())
        throw DeviceError(
            "The phone's cryptexd took the developer disk image but does not list it installed.");
    cryptex_log.debug("cryptexd lists the developer disk image installed");
}

}  // namespace wandrel::device
