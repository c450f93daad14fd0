// Both mounts, Xcode's image and the personalized one, in one file: they
// share the mounter's connection, the reading of its replies and the upload,
// and the personalized mount's steps (identify, sign, upload, mount) read
// best in the order the phone takes them.
#include "backend/device/imobiledevice/image_mounter.hpp"
#include "backend/platform/file_io.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <libimobiledevice/mobile_image_mounter.h>
#include <libimobiledevice/service.h>
#include <openssl/sha.h>
#include <plist/plist.h>

#include "backend/common/log.hpp"
#include "backend/device/core_device/disk_images.hpp"
#include "backend/device/core_device/personalization.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/wire/byte_stream.hpp"
#include "backend/device/wire/plist_tools.hpp"

namespace wandrel::device {

namespace {

namespace fs = std::filesystem;

constexpr const char* MOUNTER_SERVICE = "com.apple.mobile.mobile_image_mounter";
constexpr const char* STAGING_PATH = "/private/var/mobile/Media/PublicStaging/staging.dimage";
// Each step at debug level (WANDREL_LOG=debug), for a first run with a real phone.
constexpr logging::Logger mount_log{"wandrel.device.modern"};

// Reads the mounter's reply: "Complete", or an error that may only say that
// an image is there already.
void check_mount_reply(plist_t reply) {
    if (plist_text(reply, "Status") == "Complete")
        return;
    std::string error = plist_text(reply, "Error");
    const std::string detail = plist_text(reply, "DetailedError");
    const std::string all = error + " " + detail;
    if (all.find("already mounted") != std::string::npos)
        throw AlreadyMountedError("A developer disk image is mounted already.");
    if (all.find("DeviceLocked") != std::string::npos)
        throw DeviceError(FailureKind::password_required, "The phone is locked.");
    if (all.find("Developer mode is not enabled") != std::string::npos)
        throw DeviceError(FailureKind::developer_mode, "Developer Mode is off on the phone.");
    if (error.empty())
        error = detail.empty() ? "no reason given" : detail;
    throw DeviceError("The phone refused the developer disk image: " + error);
}

// A mounter answer that is an error, as the failure the user should read.
void check_mounter_answer(plist_t answer, const char* what) {
    const std::string error = plist_text(answer, "Error");
    if (error.empty())
        return;
    check_mount_reply(answer);  // the known reasons, with their kinds
    throw DeviceError(std::string("The phone's image mounter refused ") + what + ": " + error);
}

bool has_signature(plist_t lookup_answer) {
    plist_t signatures = plist_dict_get_item(lookup_answer, "ImageSignature");
    if (!signatures)
        return false;
    if (plist_get_node_type(signatures) == PLIST_ARRAY)
        return plist_array_get_size(signatures) > 0;
    return plist_get_node_type(signatures) == PLIST_DATA && !plist_bytes(signatures).empty();
}

// The image file as libimobiledevice reads it for the upload, counting.
struct ImageReader {
    std::FILE* file;
    std::uint64_t done;
    std::uint64_t total;
    const UploadProgress& progress;
};

ssize_t read_image_chunk(void* buffer, size_t length, void* user) {
    auto* reader = static_cast<ImageReader*>(user);
    // What was read before was sent before this read was asked for.
    if (reader->progress)
        reader->progress(reader->done, reader->total);
    const std::size_t got = std::fread(buffer, 1, length, reader->file);
    reader->done += got;
    return static_cast<ssize_t>(got);
}

// "16.7.2" -> {16, 7}; nothing when the text does not start so.
std::optional<std::pair<int, int>> major_minor(std::string_view text) {
    int major = 0, minor = 0;
    char dot = 0;
    char rest = 0;
    const std::string copy(text);
    const int read = std::sscanf(copy.c_str(), "%d%c%d%c", &major, &dot, &minor, &rest);
    if (read < 1 || major < 0)
        return std::nullopt;
    if (read == 1 || dot != '.')
        return std::pair(major, 0);
    if (read >= 3 && minor >= 0 && (read == 3 || rest == '.'))
        return std::pair(major, minor);
    return std::nullopt;
}

// The image mounter spoken directly: the personalized commands are newer
// than the library's own mounter client.
class MounterConnection {
  public:
    explicit MounterConnection(ServiceStarter& lockdown) {
        lockdownd_service_descriptor_t svc = lockdown.start_service(MOUNTER_SERVICE);
        const service_error_t rc = service_client_new(lockdown.device(), svc, &client_);
        lockdownd_service_descriptor_free(svc);
        if (rc != SERVICE_E_SUCCESS)
            throw DeviceError("Could not reach the phone's image mounter.");
    }
    ~MounterConnection() {
        if (open_) {
            try {
                Plist bye(plist_new_dict());
                plist_dict_set_item(bye.get(), "Command", plist_new_string("Hangup"));
                send(frame_plist(bye.get()));
            } catch (const DeviceError&) {
            }
        }
        service_client_free(client_);
    }
    MounterConnection(const MounterConnection&) = delete;
    MounterConnection& operator=(const MounterConnection&) = delete;

    // Sends {Command: command, ...members} and reads the answer.
    Plist command(const char* command, plist_t members = nullptr) {
        Plist request(members ? members : plist_new_dict());
        plist_dict_set_item(request.get(), "Command", plist_new_string(command));
        send(frame_plist(request.get()));
        return receive();
    }

    void send(const std::string& bytes, const UploadProgress& progress = {}) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (progress)
                progress(done, bytes.size());
            uint32_t sent = 0;
            // Small enough pieces that progress shows often on a slow cable.
            const std::size_t n = std::min<std::size_t>(bytes.size() - done, 256 << 10);
            if (service_send(client_, bytes.data() + done, static_cast<uint32_t>(n), &sent) !=
                    SERVICE_E_SUCCESS ||
                sent == 0)
                throw DeviceError(LOST_PHONE_TEXT);
            done += sent;
        }
    }

    Plist receive() {
        std::string framed = read(4);
        try {
            framed += read(*framed_plist_size(framed) - 4);
            return parse_framed_plist(framed);
        } catch (const std::runtime_error& e) {
            throw DeviceError(std::string("The image mounter answered oddly: ") + e.what());
        }
    }

    // The phone has closed its side: no farewell.
    void closed_by_phone() { open_ = false; }

  private:
    std::string read(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            uint32_t part = 0;
            const service_error_t rc = service_receive_with_timeout(
                client_, out.data() + got, static_cast<uint32_t>(n - got), &part, 30000);
            if (rc != SERVICE_E_SUCCESS || part == 0)
                throw DeviceError(rc == SERVICE_E_TIMEOUT ? SLOW_PHONE_TEXT : LOST_PHONE_TEXT);
            got += part;
        }
        return out;
    }

    service_client_t client_ = nullptr;
    bool open_ = true;
};

std::string sha384(const std::string& bytes) {
    unsigned char digest[SHA384_DIGEST_LENGTH];
    SHA384(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Newer phones report a mounted personalized image with an empty signature;
// their mounter's device list still shows it.
bool personalized_image_mounted(MounterConnection& mounter) {
    plist_t lookup = plist_new_dict();
    plist_dict_set_item(lookup, "ImageType", plist_new_string("Personalized"));
    Plist looked = mounter.command("LookupImage", lookup);
    if (has_signature(looked.get()))
        return true;
    Plist devices = mounter.command("CopyDevices");
    plist_t entries = plist_dict_get_item(devices.get(), "EntryList");
    if (!entries || plist_get_node_type(entries) != PLIST_ARRAY)
        return false;
    for (std::uint32_t i = 0; i < plist_array_get_size(entries); ++i) {
        plist_t entry = plist_array_get_item(entries, i);
        const std::string type = plist_text(entry, "DiskImageType");
        if (type == "Personalized" || type == "Developer" ||
            plist_text(entry, "PersonalizedImageType") == "DeveloperDiskImage")
            return true;
    }
    return false;
}

void upload_and_mount(MounterConnection& mounter, const std::string& image,
                      const std::string& ticket, const std::string& trust_cache,
                      const UploadProgress& progress) {
    plist_t receive = plist_new_dict();
    plist_dict_set_item(receive, "ImageType", plist_new_string("Personalized"));
    plist_dict_set_item(receive, "ImageSize", plist_new_uint(image.size()));
    plist_dict_set_item(receive, "ImageSignature", plist_new_data(ticket.data(), ticket.size()));
    Plist ready = mounter.command("ReceiveBytes", receive);
    check_mounter_answer(ready.get(), "the disk image");
    if (plist_text(ready.get(), "Status") != "ReceiveBytesAck")
        throw DeviceError("The phone's image mounter did not take the disk image.");
    mounter.send(image, progress);
    if (progress)
        progress(image.size(), image.size());
    Plist received = mounter.receive();
    check_mounter_answer(received.get(), "the disk image");

    plist_t mount = plist_new_dict();
    plist_dict_set_item(mount, "ImageType", plist_new_string("Personalized"));
    plist_dict_set_item(mount, "ImageSignature", plist_new_data(ticket.data(), ticket.size()));
    plist_dict_set_item(mount, "ImageTrustCache",
                        plist_new_data(trust_cache.data(), trust_cache.size()));
    Plist mounted = mounter.command("MountImage", mount);
    check_mount_reply(mounted.get());
    mount_log.debug("disk image mounted (" + std::to_string(image.size()) + " bytes)");
}

}  // namespace

std::optional<fs::path> developer_image_folder(const fs::path& images,
                                               std::string_view ios_version) {
    const auto wanted = major_minor(ios_version);
    if (!wanted)
        return std::nullopt;
    std::optional<std::pair<std::pair<int, int>, fs::path>> best;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(images, ec)) {
        const std::string name = entry.path().filename().string();
        const auto version = major_minor(name);
        if (!version || name.find_first_not_of("0123456789.") != std::string::npos ||
            *version > *wanted)
            continue;
        if (!fs::is_regular_file(entry.path() / "DeveloperDiskImage.dmg", ec) ||
            !fs::is_regular_file(entry.path() / "DeveloperDiskImage.dmg.signature", ec))
            continue;
        if (!best || version > best->first)
            best.emplace(*version, entry.path());
    }
    if (!best)
        return std::nullopt;
    return best->second;
}

namespace {

struct MounterHangup {
    void operator()(mobile_image_mounter_client_t m) const {
        mobile_image_mounter_hangup(m);
        mobile_image_mounter_free(m);
    }
};
// libimobiledevice's image mounter client, said goodbye to when it goes.
using DeveloperMounter =
    std::unique_ptr<std::remove_pointer_t<mobile_image_mounter_client_t>, MounterHangup>;

DeveloperMounter open_developer_mounter(ServiceStarter& lockdown) {
    lockdownd_service_descriptor_t svc = lockdown.start_service(MOUNTER_SERVICE);
    mobile_image_mounter_client_t mounter = nullptr;
    const auto rc = mobile_image_mounter_new(lockdown.device(), svc, &mounter);
    lockdownd_service_descriptor_free(svc);
    if (rc != MOBILE_IMAGE_MOUNTER_E_SUCCESS)
        throw DeviceError("Could not reach the phone's image mounter.");
    return DeveloperMounter(mounter);
}

}  // namespace

void mount_developer_image(ServiceStarter& lockdown, const DiskImageSettings& images,
                           const std::string& ios_version, const UploadProgress& progress) {
    const DeveloperMounter hold = open_developer_mounter(lockdown);
    mobile_image_mounter_client_t mounter = hold.get();

    auto mounter_failure = [](mobile_image_mounter_error_t code) {
        if (code == MOBILE_IMAGE_MOUNTER_E_DEVICE_LOCKED)
            return DeviceError(FailureKind::password_required, "The phone is locked.");
        return DeviceError("Image mounter error " + std::to_string(code) + ".");
    };

    plist_t raw = nullptr;
    auto mrc = mobile_image_mounter_lookup_image(mounter, "Developer", &raw);
    Plist looked(raw);
    if (mrc != MOBILE_IMAGE_MOUNTER_E_SUCCESS)
        throw mounter_failure(mrc);
    if (has_signature(looked.get()))
        throw AlreadyMountedError("A developer disk image is mounted already.");

    // Images are kept per major.minor version, as Xcode ships them.
    const auto wanted = major_minor(ios_version);
    const std::string version_text =
        wanted ? std::to_string(wanted->first) + "." + std::to_string(wanted->second) : ios_version;
    const std::optional<fs::path> folder = developer_image_folder(images.folder, ios_version);
    if (!folder)
        throw DeviceError(FailureKind::disk_image_missing,
                          "No developer disk image for iOS " + version_text +
                              ": put DeveloperDiskImage.dmg and "
                              "DeveloperDiskImage.dmg.signature into " +
                              (images.folder / version_text).string());
    mount_log.debug("disk image: using " + folder->string() + " for iOS " + ios_version);
    const fs::path image = *folder / "DeveloperDiskImage.dmg";
    const std::string signature = read_image_file(*folder / "DeveloperDiskImage.dmg.signature");
    std::FILE* f = platform::open_stream_for_reading(image);
    if (!f)
        throw DeviceError("Could not read " + image.string());
    std::error_code ec;
    const auto size = fs::file_size(image, ec);
    ImageReader reader{f, 0, static_cast<std::uint64_t>(size), progress};
    mrc = mobile_image_mounter_upload_image(
        mounter, "Developer", static_cast<size_t>(size), signature.data(),
        static_cast<uint16_t>(signature.size()), read_image_chunk, &reader);
    std::fclose(f);
    if (mrc == MOBILE_IMAGE_MOUNTER_E_SUCCESS && progress)
        progress(reader.done, reader.total);
    if (mrc != MOBILE_IMAGE_MOUNTER_E_SUCCESS)
        throw mounter_failure(mrc);

    raw = nullptr;
    mrc = mobile_image_mounter_mount_image(mounter, STAGING_PATH, signature.data(),
                                           static_cast<uint16_t>(signature.size()), "Developer",
                                           &raw);
    Plist reply(raw);
    if (mrc != MOBILE_IMAGE_MOUNTER_E_SUCCESS) {
        lockdown.check_developer_mode();
        throw mounter_failure(mrc);
    }
    check_mount_reply(reply.get());
}

namespace {

// The phone as its image mounter identifies it for a personalization.
struct Identified {
    Plist answer;
    plist_t identifiers = nullptr;  // inside answer
};

Identified identify(MounterConnection& mounter) {
    Identified found;
    plist_t query = plist_new_dict();
    plist_dict_set_item(query, "PersonalizedImageType", plist_new_string("DeveloperDiskImage"));
    found.answer = mounter.command("QueryPersonalizationIdentifiers", query);
    check_mounter_answer(found.answer.get(), "to identify itself");
    found.identifiers = plist_dict_get_item(found.answer.get(), "PersonalizationIdentifiers");
    if (!found.identifiers || plist_get_node_type(found.identifiers) != PLIST_DICT)
        throw DeviceError("The phone's image mounter did not identify the phone.");
    return found;
}

// The route for this phone, decided by its chip and board.
RouteChoice route_for(const DiskImageSettings& images, const std::string& model,
                      const Identified& phone) {
    RouteChoice choice = choose_image_route(
        images.folder, plist_number(plist_dict_get_item(phone.identifiers, "ChipID")),
        plist_number(plist_dict_get_item(phone.identifiers, "BoardId")), model);
    mount_log.debug("disk image: route " + std::string(route_name(choice.route)) + " (" +
                    choice.note + ")");
    return choice;
}

// The personalized image's files, as this phone's build identity names them.
struct PersonalizedFiles {
    fs::path folder;
    Plist manifest;
    plist_t identity = nullptr;  // inside manifest
    fs::path image;
    fs::path trust_cache;
    bool complete = false;
};

PersonalizedFiles personalized_files(const Identified& phone, const fs::path& folder) {
    PersonalizedFiles files;
    files.folder = folder;
    const std::string manifest_bytes = read_image_file(folder / "BuildManifest.plist");
    plist_t raw = nullptr;
    plist_from_memory(manifest_bytes.data(), static_cast<uint32_t>(manifest_bytes.size()), &raw);
    files.manifest.reset(raw);
    files.identity = pick_build_identity(files.manifest.get(), phone.identifiers);

    files.image = component_path(files.identity, "PersonalizedDMG", folder, "Image.dmg");
    files.trust_cache =
        component_path(files.identity, "LoadableTrustCache", folder, "Image.dmg.trustcache");
    std::error_code ec;
    files.complete =
        fs::is_regular_file(files.image, ec) && fs::is_regular_file(files.trust_cache, ec);
    return files;
}

// The signature the phone kept for an image of this digest, or empty; the
// phone hangs up after saying it kept none.
std::string kept_ticket(MounterConnection& mounter, const std::string& digest) {
    plist_t ask = plist_new_dict();
    plist_dict_set_item(ask, "PersonalizedImageType", plist_new_string("DeveloperDiskImage"));
    plist_dict_set_item(ask, "ImageType", plist_new_string("DeveloperDiskImage"));
    plist_dict_set_item(ask, "ImageSignature", plist_new_data(digest.data(), digest.size()));
    Plist kept = mounter.command("QueryPersonalizationManifest", ask);
    std::string ticket = plist_bytes(kept.get(), "ImageSignature");
    if (ticket.empty())
        mounter.closed_by_phone();
    return ticket;
}

constexpr const char* PERSONALIZED_NAME = "the personalized developer disk image";

}  // namespace

ImageRoute mount_personalized_image(ServiceStarter& lockdown, const DiskImageSettings& images,
                                    const std::string& model,
                                    const boost::asio::any_io_executor& loop,
                                    const UploadProgress& progress) {
    lockdown.check_developer_mode();
    std::optional<MounterConnection> mounter(std::in_place, lockdown);
    if (personalized_image_mounted(*mounter)) {
        mount_log.debug("disk image: one is mounted already");
        throw AlreadyMountedError("A developer disk image is mounted already.");
    }
    // Before any upload: whether the personalized image lists this phone.
    const Identified phone = identify(*mounter);
    if (route_for(images, model, phone).route == ImageRoute::cryptex)
        return ImageRoute::cryptex;

    const std::optional<fs::path> folder = personalized_folder(images.folder);
    if (!folder)
        // (The advice table reads "trust" as a pairing problem, so these
        // texts name no cache file.)
        throw DeviceError(FailureKind::disk_image_missing,
                          "No developer disk image for iOS 17 and later: use Get the disk image "
                          "in the set-up check, or copy the files of Xcode's iOS_DDI folder into " +
                              (images.folder / "Personalized").string() + " (see README)");
    PersonalizedFiles files = personalized_files(phone, *folder);
    if (!files.complete)
        throw DeviceError(FailureKind::disk_image_missing,
                          "The developer disk image in " + folder->string() +
                              " is incomplete: both files its "
                              "BuildManifest.plist names are needed (see "
                              "README)");
    const std::string image = read_image_file(files.image);
    const std::string trust_cache = read_image_file(files.trust_cache);
    const std::string digest = sha384(image);

    // A ticket the phone kept from an earlier mount is used again.
    std::string ticket = kept_ticket(*mounter, digest);
    if (ticket.empty()) {
        mount_log.debug("disk image: asking the signing server for a ticket");
        // Asked again on a new connection: the phone hung up.
        mounter.emplace(lockdown);
        plist_t nonce_query = plist_new_dict();
        plist_dict_set_item(nonce_query, "PersonalizedImageType",
                            plist_new_string("DeveloperDiskImage"));
        Plist nonce_answer = mounter->command("QueryNonce", nonce_query);
        check_mounter_answer(nonce_answer.get(), "to give its nonce");
        const std::string nonce = plist_bytes(nonce_answer.get(), "PersonalizationNonce");
        if (nonce.empty())
            throw DeviceError("The phone's image mounter gave no nonce.");
        Plist request = signing_request(files.identity, phone.identifiers, nonce);
        ticket = request_ticket(images.post, loop, images.signing_url, request.get());
    } else {
        mount_log.debug("disk image: the phone kept a ticket");
    }
    upload_and_mount(*mounter, image, ticket, trust_cache, progress);
    return ImageRoute::mounter;
}

ImageStatus developer_image_status(ServiceStarter& lockdown, const DiskImageSettings& images,
                                   const std::string& ios_version) {
    ImageStatus status;
    if (const auto folder = developer_image_folder(images.folder, ios_version))
        status.present = "the developer disk image for iOS " + folder->filename().string();
    try {
        const DeveloperMounter mounter = open_developer_mounter(lockdown);
        plist_t raw = nullptr;
        const auto lrc = mobile_image_mounter_lookup_image(mounter.get(), "Developer", &raw);
        Plist looked(raw);
        if (lrc != MOBILE_IMAGE_MOUNTER_E_SUCCESS)
            throw DeviceError("Image mounter error " + std::to_string(lrc) + ".");
        status.mounted = has_signature(looked.get());
    } catch (const DeviceError& e) {
        // Developer Mode off, say: what is here still counts.
        mount_log.debug(std::string("disk image: the phone was not asked: ") + e.what());
    }
    return status;
}

ImageStatus personalized_image_status(ServiceStarter& lockdown, const DiskImageSettings& images,
                                      const std::string& model) {
    ImageStatus status;
    const std::optional<fs::path> folder = personalized_folder(images.folder);
    std::error_code ec;
    // Before the phone names its files, Xcode's names stand for them.
    if (folder && fs::is_regular_file(*folder / "Image.dmg", ec) &&
        fs::is_regular_file(*folder / "Image.dmg.trustcache", ec))
        status.present = PERSONALIZED_NAME;
    try {
        MounterConnection mounter(lockdown);
        status.mounted = personalized_image_mounted(mounter);
        const Identified phone = identify(mounter);
        try {
            const RouteChoice choice = route_for(images, model, phone);
            status.route = choice.route;
            status.route_note = choice.note;
        } catch (const DeviceError& e) {
            // No image here serves this phone: what to get instead.
            status.present.clear();
            status.route_note = e.what();
            return status;
        }
        // Whether cryptexd kept a ticket is not known before the tunnel.
        if (status.route == ImageRoute::cryptex) {
            status.present = "the cryptex developer disk image";
            return status;
        }
        if (!folder)
            return status;
        PersonalizedFiles files = personalized_files(phone, *folder);
        status.present = files.complete ? PERSONALIZED_NAME : "";
        if (files.complete && !status.mounted)
            status.kept_ticket =
                !kept_ticket(mounter, sha384(read_image_file(files.image))).empty();
    } catch (const DeviceError& e) {
        // Developer Mode off, or files for other chips only.
        mount_log.debug(std::string("disk image: ") + e.what());
    }
    return status;
}

}  // namespace wandrel::device
