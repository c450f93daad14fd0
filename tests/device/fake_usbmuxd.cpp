/*
 * Plays usbmuxd and the phones behind it over loopback connections. Each connection starts in
 * serve(), which answers usbmux requests until a Connect succeeds; from then on the same socket
 * belongs to one phone service, and serve() returns when that service is done. A service handler
 * works on the copy of the FakePhone taken at Connect, while whatever it changes, such as uploads
 * and mounted images, is kept by serial number in maps that outlive the connection. Those maps,
 * the phone list and the listeners are shared between connections under mutex_, and the methods
 * ending in _locked expect the caller to hold it.
 */
#include "fake_usbmuxd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <plist/plist.h>

#include "backend/device/wire/plist_tools.hpp"

namespace wandrel::testing {
namespace {

// StartService hands these numbers out and Connect recognises them, so both must use the same
// constants. Connect does not check that StartService was asked first.
constexpr int LOCKDOWN_PORT = 62078;
constexpr int MOUNTER_PORT = 49201;
constexpr int LOCATION_PORT = 49202;
constexpr int CORE_DEVICE_PORT = 49203;
constexpr int AMFI_PORT = 49204;

using wandrel::device::Plist;
using wandrel::device::plist_bytes;
using wandrel::device::plist_text;

// Loops because recv may return fewer bytes than asked for. False means the stream ended or
// failed, perhaps with part of the buffer already filled; a length of zero succeeds at once
// without touching the socket.
bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and end
        // the test process instead of returning an error here.
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Gives 0 for a null dictionary, a missing key or a value that is not an unsigned integer, so
// callers cannot tell these from a real 0.
uint64_t number(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    uint64_t v = 0;
    if (node && plist_get_node_type(node) == PLIST_UINT)
        plist_get_uint_val(node, &v);
    return v;
}

// usbmuxd frames: u32 LE length (header included), version, message type, tag.
bool read_usbmux(int fd, Plist& out, uint32_t& tag) {
    uint32_t header[4];
    if (!read_exact(fd, header, sizeof header))
        return false;
    // The length counts the 16 header bytes, so anything smaller would wrap around in the
    // subtraction below: 10 would ask for a payload of almost 4 GiB.
    if (header[0] < 16)
        return false;
    std::string payload(header[0] - 16, '\0');
    if (!read_exact(fd, payload.data(), payload.size()))
        return false;
    // The tag is handed back so that the reply can carry it, which is how a client matches a reply
    // to its request.
    tag = header[3];
    plist_t p = nullptr;
    plist_from_xml(payload.data(), static_cast<uint32_t>(payload.size()), &p);
    out.reset(p);
    return p != nullptr;
}

bool write_usbmux(int fd, plist_t reply, uint32_t tag) {
    const std::string xml = wandrel::device::plist_xml(reply);
    // The length includes the header, as read_usbmux expects: 200 bytes of XML are announced as
    // 216.
    const uint32_t header[4] = {static_cast<uint32_t>(16 + xml.size()), 1, 8, tag};
    // One write per message: a reply cut in two waits for the client's
    // delayed acknowledgement on loopback TCP, which usbmuxd's socket never does.
    std::string message(reinterpret_cast<const char*>(header), sizeof header);
    message += xml;
    return write_all(fd, message.data(), message.size());
}

bool write_result(int fd, uint32_t tag, uint64_t number) {
    Plist reply(plist_new_dict());
    plist_dict_set_item(reply.get(), "MessageType", plist_new_string("Result"));
    plist_dict_set_item(reply.get(), "Number", plist_new_uint(number));
    return write_usbmux(fd, reply.get(), tag);
}

// Service framing: u32 BE length, then a plist (XML here; binary accepted).
bool read_service(int fd, Plist& out) {
    // Unlike the usbmux header, this length is big-endian and leaves out its own four bytes: a
    // plist of 300 bytes is preceded by 00 00 01 2C.
    uint32_t be = 0;
    if (!read_exact(fd, &be, 4))
        return false;
    std::string payload(ntohl(be), '\0');
    if (!read_exact(fd, payload.data(), payload.size()))
        return false;
    plist_t p = nullptr;
    // Binary plists begin with this magic; everything else is tried as XML. What does not parse
    // gives false, which ends the service's loop.
    if (payload.rfind("bplist00", 0) == 0)
        plist_from_bin(payload.data(), static_cast<uint32_t>(payload.size()), &p);
    else
        plist_from_xml(payload.data(), static_cast<uint32_t>(payload.size()), &p);
    out.reset(p);
    return p != nullptr;
}

// Replies are XML even to a client that sent binary, and go out in one write for the same reason
// as in write_usbmux.
bool write_service(int fd, plist_t reply) {
    const std::string xml = wandrel::device::plist_xml(reply);
    const uint32_t be = htonl(static_cast<uint32_t>(xml.size()));
    std::string message(reinterpret_cast<const char*>(&be), sizeof be);
    message += xml;
    return write_all(fd, message.data(), message.size());
}

}  // namespace

FakeUsbmuxd::FakeUsbmuxd()
    : loopback_([this](int fd) {
          // Turns off Nagle's algorithm, so a small message is sent at once instead of waiting
          // until the client acknowledges the one before it.
          const int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          serve(fd);
          // Before the number can be reused by another connection.
          std::lock_guard lock(mutex_);
          // A number left behind would make announce_locked write usbmux events into someone
          // else's connection. For a connection that never sent Listen this removes nothing.
          std::erase(listeners_, fd);
      }) {}

// The connection handler captures this object and uses its mutex and maps, so serving is stopped
// before the members are destroyed.
FakeUsbmuxd::~FakeUsbmuxd() {
    stop();
}

void FakeUsbmuxd::stop() {
    loopback_.stop();
}

std::string FakeUsbmuxd::address() const {
    return loopback_.address();
}

namespace {

// The same dictionary serves as an event for listeners and as an entry of the ListDevices reply.
// Once set, props belongs to entry and is freed with it.
Plist attached_message(const FakePhone& phone, int id) {
    plist_t props = plist_new_dict();
    plist_dict_set_item(props, "ConnectionType", plist_new_string(phone.connection.c_str()));
    plist_dict_set_item(props, "DeviceID", plist_new_uint(static_cast<uint64_t>(id)));
    plist_dict_set_item(props, "LocationID", plist_new_uint(0));
    plist_dict_set_item(props, "ProductID", plist_new_uint(4776));
    plist_dict_set_item(props, "SerialNumber", plist_new_string(phone.serial.c_str()));
    // The length is given explicitly because the data contains zero bytes, at which a C string
    // would end.
    if (phone.connection == "Network")
        plist_dict_set_item(props, "NetworkAddress", plist_new_data("\x10\x02\0\0\x7f\0\0\x01", 8));
    Plist entry(plist_new_dict());
    plist_dict_set_item(entry.get(), "DeviceID", plist_new_uint(static_cast<uint64_t>(id)));
    plist_dict_set_item(entry.get(), "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(entry.get(), "Properties", props);
    return entry;
}

}  // namespace

// The first question about a serial number allots the next free id, and later ones return the same
// id until set_phones erases it. The counter only goes up, so an erased id is not given to another
// phone: if A had 1 and B has 2, A comes back as 3. The caller holds mutex_.
int FakeUsbmuxd::id_locked(const std::string& serial) {
    auto [it, added] = ids_.try_emplace(serial, next_id_);
    if (added)
        ++next_id_;
    return it->second;
}

// Events answer no request, hence tag 0. A listener that cannot be written to is dropped from the
// list in the same pass. The caller holds mutex_, which keeps the events in the same order for
// each listener.
void FakeUsbmuxd::announce_locked(plist_t message) {
    std::erase_if(listeners_, [&](int fd) { return !write_usbmux(fd, message, 0); });
}

// Compares the old and new lists by serial number alone and announces the difference, departures
// first. Going from {A, B} to {B, C} sends Detached for A, then Attached for C; B keeps its id and
// causes no event even if its other fields changed. Connections already handed to a service keep
// the copy of the phone they started with.
void FakeUsbmuxd::set_phones(std::vector<FakePhone> phones) {
    std::lock_guard lock(mutex_);
    auto has = [](const std::vector<FakePhone>& list, const std::string& serial) {
        return std::any_of(list.begin(), list.end(),
                           [&](const FakePhone& p) { return p.serial == serial; });
    };
    for (const auto& gone : phones_) {
        if (has(phones, gone.serial))
            continue;
        Plist detached(plist_new_dict());
        // The id has to be looked up before the erase below, or the event would carry a newly
        // allotted number that no client has seen.
        plist_dict_set_item(detached.get(), "DeviceID",
                            plist_new_uint(static_cast<uint64_t>(id_locked(gone.serial))));
        plist_dict_set_item(detached.get(), "MessageType", plist_new_string("Detached"));
        announce_locked(detached.get());
        // Plugged in again, a phone gets a new number.
        ids_.erase(gone.serial);
    }
    for (const auto& came : phones)
        if (!has(phones_, came.serial))
            announce_locked(attached_message(came, id_locked(came.serial)).get());
    // Replaced last, since both loops above compare against the old list.
    phones_ = std::move(phones);
}

void FakeUsbmuxd::drop_listeners() {
    std::lock_guard lock(mutex_);
    // shutdown wakes the connection's thread, whose blocked read then fails and makes serve()
    // return. The descriptor is not closed here, so its number cannot be reused while that thread
    // still works with it.
    for (int fd : listeners_)
        ::shutdown(fd, SHUT_RDWR);
    listeners_.clear();
}

int FakeUsbmuxd::listener_count() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(listeners_.size());
}

bool FakeUsbmuxd::developer_mode_revealed(const std::string& serial) {
    std::lock_guard lock(mutex_);
    // operator[] adds a false entry for a serial number it does not know, so asking about a phone
    // whose switch was not revealed gives false.
    return revealed_[serial];
}

std::string FakeUsbmuxd::location_bytes(const std::string& serial) {
    std::lock_guard lock(mutex_);
    return location_bytes_[serial];
}

std::string FakeUsbmuxd::uploaded_image(const std::string& serial) {
    std::lock_guard lock(mutex_);
    return uploads_[serial];
}

// True if the phone was set up with an image or if a MountImage has completed for its serial
// number. set_phones leaves mounted_ alone, so an image mounted by command is still there when the
// phone is unplugged and plugged in again. Takes mutex_ itself.
bool FakeUsbmuxd::image_mounted(const std::string& serial) {
    std::lock_guard lock(mutex_);
    for (const auto& p : phones_)
        if (p.serial == serial && p.image_mounted)
            return true;
    return mounted_[serial];
}

bool FakeUsbmuxd::holding() {
    std::lock_guard lock(mutex_);
    return holding_;
}

void FakeUsbmuxd::release() {
    std::lock_guard lock(mutex_);
    // Nothing here sets the flag back, so after one release later DeviceName requests pass without
    // waiting. All waiters are woken because several sessions can be held at once.
    released_ = true;
    released_cv_.notify_all();
}

std::vector<std::string> FakeUsbmuxd::journal() {
    std::lock_guard lock(mutex_);
    return journal_;
}

// Takes mutex_ itself, so it must be called outside the blocks that hold it.
void FakeUsbmuxd::note(std::string line) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(line));
}

// Finds the phone by comparing each listed phone's id with the one asked for. An id from before a
// phone was unplugged matches nothing, as a returning phone gets a new one. The phone is copied
// out under the lock, so the caller can go on using it after set_phones replaces the list.
bool FakeUsbmuxd::find_phone(int device_id, FakePhone& out) {
    std::lock_guard lock(mutex_);
    for (const auto& phone : phones_) {
        if (id_locked(phone.serial) == device_id) {
            out = phone;
            return true;
        }
    }
    return false;
}

void FakeUsbmuxd::serve(int fd) {
    Plist request;
    uint32_t tag = 0;
    while (read_usbmux(fd, request, tag)) {
        const std::string type = plist_text(request.get(), "MessageType");
        if (type == "ListDevices") {
            std::vector<FakePhone> phones;
            {
                // The list is copied so that the reply is built and sent without holding the lock.
                std::lock_guard lock(mutex_);
                phones = phones_;
            }
            Plist reply(plist_new_dict());
            plist_t list = plist_new_array();
            for (const auto& phone : phones) {
                int id = 0;
                {
                    std::lock_guard lock(mutex_);
                    id = id_locked(phone.serial);
                }
                // The array takes over the node and frees it with the reply; without release() it
                // would be freed twice.
                plist_array_append_item(list, attached_message(phone, id).release());
            }
            plist_dict_set_item(reply.get(), "DeviceList", list);
            if (!write_usbmux(fd, reply.get(), tag))
                return;
        } else if (type == "ReadBUID") {
            Plist reply(plist_new_dict());
            plist_dict_set_item(reply.get(), "BUID",
                                plist_new_string("00000000-0000-0000-0000-00000000B01D"));
            if (!write_usbmux(fd, reply.get(), tag))
                return;
        } else if (type == "ReadPairRecord") {
            const std::string serial = plist_text(request.get(), "PairRecordID");
            bool paired = false;
            {
                std::lock_guard lock(mutex_);
                for (const auto& p : phones_)
                    if (p.serial == serial)
                        paired = p.paired;
            }
            // An unknown serial number and a phone that is not paired get the same result, and the
            // connection stays open for further requests.
            if (!paired) {
                if (!write_result(fd, tag, 2))
                    return;
                continue;
            }
            Plist record(plist_new_dict());
            plist_dict_set_item(record.get(), "HostID",
                                plist_new_string("11111111-2222-3333-4444-555555555555"));
            plist_dict_set_item(record.get(), "SystemBUID",
                                plist_new_string("00000000-0000-0000-0000-00000000B01D"));
            {
                std::lock_guard lock(mutex_);
                for (const auto& p : phones_) {
                    // The certificate and key are added only for a phone that was given a
                    // certificate; otherwise the record holds just the two identifiers.
                    if (p.serial != serial || p.host_certificate.empty())
                        continue;
                    plist_dict_set_item(
                        record.get(), "HostCertificate",
                        plist_new_data(p.host_certificate.data(), p.host_certificate.size()));
                    plist_dict_set_item(
                        record.get(), "HostPrivateKey",
                        plist_new_data(p.host_private_key.data(), p.host_private_key.size()));
                }
            }
            // The pair record is a plist of its own, carried as XML bytes inside the reply, so the
            // client parses twice.
            const std::string xml = wandrel::device::plist_xml(record.get());
            Plist reply(plist_new_dict());
            plist_dict_set_item(reply.get(), "PairRecordData",
                                plist_new_data(xml.data(), xml.size()));
            if (!write_usbmux(fd, reply.get(), tag))
                return;
        } else if (type == "Connect") {
            FakePhone phone;
            // Clients send the port in network byte order inside a plain integer: 62078 (0xF27E)
            // arrives as 32498 (0x7EF2) from a little-endian host, and ntohs turns it back.
            const int port = ntohs(static_cast<uint16_t>(number(request.get(), "PortNumber")));
            const bool known =
                find_phone(static_cast<int>(number(request.get(), "DeviceID")), phone);
            ServiceHandler proxy;
            {
                std::lock_guard lock(mutex_);
                // Copied under the lock and called without it, so a tunnel that stays open does
                // not block the other connections, and set_core_device_proxy can replace the
                // handler meanwhile.
                proxy = core_device_proxy_;
            }
            const bool served = port == LOCKDOWN_PORT || port == MOUNTER_PORT ||
                                port == LOCATION_PORT || port == AMFI_PORT ||
                                (port == CORE_DEVICE_PORT && proxy);
            if (!known || !served) {
                write_result(fd, tag, 3);
                return;
            }
            // The result must go out before the service starts, because it is the last usbmux
            // frame on this socket; what follows is in the service's own format.
            if (!write_result(fd, tag, 0))
                return;
            if (port == LOCKDOWN_PORT)
                serve_lockdown(fd, phone);
            if (port == MOUNTER_PORT)
                serve_mounter(fd, phone);
            if (port == LOCATION_PORT)
                serve_location(fd, phone);
            if (port == AMFI_PORT)
                serve_amfi(fd, phone);
            if (port == CORE_DEVICE_PORT) {
                note("core device proxy connected");
                // The proxy gets a descriptor of its own for the socket, so closing that one
                // leaves fd valid for the rest of this connection's handling.
                proxy(::dup(fd), phone);
            }
            return;
        } else if (type == "Listen") {
            if (!write_result(fd, tag, 0))
                return;
            // usbmuxd starts a listener off with every phone already there.
            std::lock_guard lock(mutex_);
            // The lock is held from the first of these messages until the listener is registered.
            // If set_phones could run in between, a phone that arrived then would be missing from
            // both the greeting and the events.
            for (const auto& phone : phones_)
                if (!write_usbmux(fd, attached_message(phone, id_locked(phone.serial)).get(), 0))
                    return;
            // The loop goes on reading afterwards, which blocks until the client hangs up, sends
            // another request or is cut off by drop_listeners.
            listeners_.push_back(fd);
        } else {
            if (!write_result(fd, tag, 1))
                return;
        }
    }
}

void FakeUsbmuxd::set_core_device_proxy(ServiceHandler handler) {
    std::lock_guard lock(mutex_);
    core_device_proxy_ = std::move(handler);
}

// Keeps the descriptor listed for exactly as long as the session runs, so end_lockdown_sessions
// shuts down only sockets still in use by lockdown.
void FakeUsbmuxd::serve_lockdown(int fd, const FakePhone& phone) {
    {
        std::lock_guard lock(mutex_);
        lockdown_fds_.push_back(fd);
    }
    serve_lockdown_session(fd, phone);
    std::lock_guard lock(mutex_);
    std::erase(lockdown_fds_, fd);
}

void FakeUsbmuxd::end_lockdown_sessions() {
    std::lock_guard lock(mutex_);
    // The entries stay in the list: each session's read fails, and its own thread then removes it
    // in serve_lockdown.
    for (int fd : lockdown_fds_)
        ::shutdown(fd, SHUT_RDWR);
}

void FakeUsbmuxd::serve_lockdown_session(int fd, const FakePhone& phone) {
    Plist request;
    while (read_service(fd, request)) {
        const std::string what = plist_text(request.get(), "Request");
        const std::string key = plist_text(request.get(), "Key");
        const std::string domain = plist_text(request.get(), "Domain");
        note("lockdown " + what + (key.empty() ? "" : " " + key) +
             (domain.empty() ? "" : " in " + domain));
        Plist reply(plist_new_dict());
        plist_dict_set_item(reply.get(), "Request", plist_new_string(what.c_str()));
        if (what == "GetValue" && key == "DeviceName" && phone.hold_device_name) {
            std::unique_lock lock(mutex_);
            holding_ = true;
            // The wait gives up mutex_ while it sleeps, so holding() and release() can be called
            // meanwhile. After 10 seconds without a release the reply is sent anyway, so a
            // forgotten release delays a test but does not hang it.
            released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
            holding_ = false;
        }
        if (what == "QueryType") {
            plist_dict_set_item(reply.get(), "Type", plist_new_string("com.apple.mobile.lockdown"));
        } else if (what == "GetValue") {
            plist_dict_set_item(reply.get(), "Key", plist_new_string(key.c_str()));
            // The configured error replaces the answer to every key except ProductVersion,
            // whatever the domain, so a client can still learn the iOS version.
            if (!phone.lockdown_error.empty() && key != "ProductVersion") {
                plist_dict_set_item(reply.get(), "Error",
                                    plist_new_string(phone.lockdown_error.c_str()));
            } else if (domain == "com.apple.security.mac.amfi" && key == "DeveloperModeStatus" &&
                       std::atoi(phone.ios.c_str()) >= 16) {
                // atoi reads only the leading number, 16 from "16.4". A phone on "15.7" falls
                // through to the next branch and answers MissingValue, as for a key it does not
                // know.
                plist_dict_set_item(reply.get(), "Value", plist_new_bool(phone.developer_mode));
            } else if (!domain.empty()) {
                // No other domain has values, so the keys below are answered only when the request
                // names no domain.
                plist_dict_set_item(reply.get(), "Error", plist_new_string("MissingValue"));
            } else if (key == "ProductVersion") {
                plist_dict_set_item(reply.get(), "Value", plist_new_string(phone.ios.c_str()));
            } else if (key == "DeviceName" && !phone.name.empty()) {
                plist_dict_set_item(reply.get(), "Value", plist_new_string(phone.name.c_str()));
            } else if (key == "ProductType" && !phone.model.empty()) {
                plist_dict_set_item(reply.get(), "Value", plist_new_string(phone.model.c_str()));
            } else if (key == "ChipID" || key == "BoardId") {
                plist_dict_set_item(
                    reply.get(), "Value",
                    plist_new_uint(key == "ChipID" ? phone.chip_id : phone.board_id));
            } else {
                plist_dict_set_item(reply.get(), "Error", plist_new_string("MissingValue"));
            }
        } else if (what == "StartSession") {
            if (!phone.session_error.empty()) {
                plist_dict_set_item(reply.get(), "Error",
                                    plist_new_string(phone.session_error.c_str()));
            } else {
                plist_dict_set_item(reply.get(), "SessionID", plist_new_string("FAKE-SESSION"));
                // With SSL off, the client carries on in plain text on this same connection.
                plist_dict_set_item(reply.get(), "EnableSessionSSL", plist_new_bool(0));
            }
        } else if (what == "StartService") {
            const std::string service = plist_text(request.get(), "Service");
            plist_dict_set_item(reply.get(), "Service", plist_new_string(service.c_str()));
            // Stays 0 when the service is unknown or the phone's settings rule it out, and both
            // end in InvalidService below.
            int port = 0;
            if (service == "com.apple.mobile.mobile_image_mounter")
                port = MOUNTER_PORT;
            if (service == "com.apple.dt.simulatelocation" && phone.developer_mode)
                port = LOCATION_PORT;
            if (service == "com.apple.amfi.lockdown" && std::atoi(phone.ios.c_str()) >= 16)
                port = AMFI_PORT;
            // Only the phone's setting is looked at here. If no proxy handler was set, the client
            // still gets this port, and it is the Connect that fails.
            if (service == "com.apple.internal.devicecompute.CoreDeviceProxy" &&
                phone.core_device_proxy)
                port = CORE_DEVICE_PORT;
            // Applies only to a phone that offers the proxy; one that does not gives
            // InvalidService even with proxy_error set.
            if (port == CORE_DEVICE_PORT && !phone.proxy_error.empty()) {
                plist_dict_set_item(reply.get(), "Error",
                                    plist_new_string(phone.proxy_error.c_str()));
            } else if (port == 0) {
                plist_dict_set_item(reply.get(), "Error", plist_new_string("InvalidService"));
            } else {
                // This port is in ordinary byte order, so the client has to swap it for its
                // Connect request.
                plist_dict_set_item(reply.get(), "Port",
                                    plist_new_uint(static_cast<uint64_t>(port)));
                plist_dict_set_item(reply.get(), "EnableServiceSSL", plist_new_bool(0));
            }
        } else if (what == "StopSession" || what == "Goodbye") {
        } else {
            plist_dict_set_item(reply.get(), "Error", plist_new_string("UnknownRequest"));
        }
        if (!write_service(fd, reply.get()))
            return;
        // StopSession and Goodbye both get a reply that merely repeats the request's name, but
        // only Goodbye ends the session.
        if (what == "Goodbye")
            return;
    }
}

void FakeUsbmuxd::serve_mounter(int fd, const FakePhone& phone) {
    Plist request;
    while (read_service(fd, request)) {
        const std::string command = plist_text(request.get(), "Command");
        const std::string type = plist_text(request.get(), "ImageType");
        note("mounter " + command + (type.empty() ? "" : " " + type));
        Plist reply(plist_new_dict());
        // Asked again for each command, because the image may have been mounted on another
        // connection or earlier on this one.
        const bool mounted = image_mounted(phone.serial);
        if (command == "LookupImage") {
            plist_t sigs = plist_new_array();
            // With lookup_hides_mounted set, LookupImage reports no signature while CopyDevices
            // still lists the mounted image, so a client can find it only the second way.
            if (mounted && !phone.lookup_hides_mounted)
                plist_array_append_item(sigs, plist_new_data("sig", 3));
            plist_dict_set_item(reply.get(), "ImageSignature", sigs);
            plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
        } else if (command == "CopyDevices") {
            plist_t entries = plist_new_array();
            if (mounted) {
                plist_t entry = plist_new_dict();
                plist_dict_set_item(entry, "DiskImageType", plist_new_string("Personalized"));
                plist_dict_set_item(entry, "PersonalizedImageType",
                                    plist_new_string("DeveloperDiskImage"));
                plist_dict_set_item(entry, "MountPath", plist_new_string("/System/Developer"));
                plist_array_append_item(entries, entry);
            }
            plist_dict_set_item(reply.get(), "EntryList", entries);
            plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
        } else if (command == "QueryPersonalizationIdentifiers") {
            plist_t ids = plist_new_dict();
            plist_dict_set_item(ids, "BoardId", plist_new_uint(phone.board_id));
            plist_dict_set_item(ids, "ChipID", plist_new_uint(phone.chip_id));
            plist_dict_set_item(ids, "UniqueChipID", plist_new_uint(0x1A2B3C4D5E));
            plist_dict_set_item(ids, "SecurityDomain", plist_new_uint(1));
            plist_dict_set_item(ids, "Ap,ProductType", plist_new_string("iPhone14,2"));
            plist_dict_set_item(ids, "Ap,Target", plist_new_string("D63AP"));
            plist_dict_set_item(ids, "ApOther", plist_new_string("not the phone's own"));
            plist_dict_set_item(reply.get(), "PersonalizationIdentifiers", ids);
        } else if (command == "QueryPersonalizationManifest") {
            if (phone.kept_ticket.empty()) {
                // With no kept ticket the phone answers, then hangs up.
                plist_dict_set_item(reply.get(), "Error", plist_new_string("MissingManifestError"));
                write_service(fd, reply.get());
                note("mounter closed");
                return;
            }
            plist_dict_set_item(reply.get(), "ImageSignature",
                                plist_new_data(phone.kept_ticket.data(), phone.kept_ticket.size()));
        } else if (command == "QueryNonce") {
            plist_dict_set_item(reply.get(), "PersonalizationNonce",
                                plist_new_data("nonce-of-the-phone!!", 20));
        } else if (command == "ReceiveBytes") {
            // The upload takes three steps: the acknowledgement, then exactly ImageSize raw bytes
            // without any framing, then the Complete reply sent at the end of the loop. A missing
            // ImageSize counts as 0 and stores an empty image.
            note("mounter signature " + plist_bytes(request.get(), "ImageSignature"));
            plist_dict_set_item(reply.get(), "Status", plist_new_string("ReceiveBytesAck"));
            if (!write_service(fd, reply.get()))
                return;
            std::string image(number(request.get(), "ImageSize"), '\0');
            if (!read_exact(fd, image.data(), image.size()))
                return;
            {
                std::lock_guard lock(mutex_);
                // Stored only once every byte is in, so an upload that breaks off leaves the
                // previous image in place. A later upload for the same phone replaces it.
                uploads_[phone.serial] = image;
            }
            reply.reset(plist_new_dict());
            plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
        } else if (command == "MountImage") {
            if (type == "Personalized")
                note("mounter trust cache " + plist_bytes(request.get(), "ImageTrustCache"));
            else
                note("mounter path " + plist_text(request.get(), "ImagePath"));
            // Developer mode is checked first, so its error hides a configured mount_error.
            // Success does not depend on an earlier ReceiveBytes.
            if (!phone.developer_mode) {
                plist_dict_set_item(reply.get(), "Error",
                                    plist_new_string("DeveloperDiskImageMountFailed"));
                plist_dict_set_item(reply.get(), "DetailedError",
                                    plist_new_string("Developer mode is not enabled"));
            } else if (!phone.mount_error.empty()) {
                plist_dict_set_item(reply.get(), "Error",
                                    plist_new_string(phone.mount_error.c_str()));
            } else {
                plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
                std::lock_guard lock(mutex_);
                // Set before the reply is written, so a client that has read Complete finds
                // image_mounted() true.
                mounted_[phone.serial] = true;
            }
        } else if (command == "Hangup") {
            plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
            write_service(fd, reply.get());
            return;
        } else {
            plist_dict_set_item(reply.get(), "Error", plist_new_string("UnknownCommand"));
        }
        if (!write_service(fd, reply.get()))
            return;
    }
}

// The phone reads one command per connection: a second one on the same
// connection is refused with a reset.
void FakeUsbmuxd::serve_location(int fd, const FakePhone& phone) {
    std::string command(4, '\0');
    if (!read_exact(fd, command.data(), command.size()))
        return;  // a connection that carried no command
    // The length of 4 is needed because a literal starting with a zero byte would otherwise make
    // an empty string. This command is followed by two texts, each behind a big-endian length; any
    // other command is its four bytes alone.
    if (command == std::string("\0\0\0\0", 4)) {
        for (int text = 0; text < 2; ++text) {
            uint32_t size = 0;
            if (!read_exact(fd, &size, sizeof size))
                return;
            std::string piece(ntohl(size), '\0');
            if (!read_exact(fd, piece.data(), piece.size()))
                return;
            // The length is recorded as it came, before ntohl, so location_bytes() returns what
            // was sent byte for byte. With the texts "1.5" and "2.5" that is 4 + 7 + 7 = 18 bytes.
            command.append(reinterpret_cast<const char*>(&size), sizeof size);
            command += piece;
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Appended, so the bytes of successive connections for one phone line up in a single
        // string. A command cut off midway returned earlier and is neither recorded nor counted.
        location_bytes_[phone.serial] += command;
        ++location_commands_[phone.serial];
    }
    location_cv_.notify_all();
    char more = 0;
    // Waits here until the client closes its side, which is the proper end. A single further byte
    // is taken as a second command.
    if (::recv(fd, &more, 1, 0) <= 0)
        return;
    note("location refused a second command");
    {
        std::lock_guard lock(mutex_);
        // Recorded before the connection is reset, so a waiting test learns of the refusal without
        // depending on how the client reacts.
        location_refused_[phone.serial] = true;
    }
    location_cv_.notify_all();
    // Lingering for zero seconds makes the coming close send a reset instead of an orderly end,
    // which the client sees as an error.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Waits up to 10 seconds for the phone's total number of commands, counted from the start and not
// from this call. A refusal ends the wait early and gives false even if enough commands arrived;
// nothing here clears it, so later calls for that phone give false too.
bool FakeUsbmuxd::wait_for_location_commands(const std::string& serial, std::size_t count) {
    std::unique_lock lock(mutex_);
    location_cv_.wait_for(lock, std::chrono::seconds(10), [&] {
        return location_commands_[serial] >= count || location_refused_[serial];
    });
    return location_commands_[serial] >= count && !location_refused_[serial];
}

// Developer Mode's service: action 0 reveals the switch; turning it on from
// here (1) works only on a phone without a passcode, which ours all have.
void FakeUsbmuxd::serve_amfi(int fd, const FakePhone& phone) {
    Plist request;
    while (read_service(fd, request)) {
        plist_t action = plist_dict_get_item(request.get(), "action");
        // Stands for an action that is missing or not an unsigned integer; it matches neither case
        // below and is answered with "Invalid action".
        uint64_t what = 99;
        if (action && plist_get_node_type(action) == PLIST_UINT)
            plist_get_uint_val(action, &what);
        note("amfi action " + std::to_string(what));
        Plist reply(plist_new_dict());
        if (what == 0) {
            {
                std::lock_guard lock(mutex_);
                // Recorded before the success reply, so developer_mode_revealed() is already true
                // when the client reads it. Only the switch is revealed: the phone's
                // developer_mode stays as it was set up.
                revealed_[phone.serial] = true;
            }
            plist_dict_set_item(reply.get(), "success", plist_new_bool(1));
        } else if (what == 1) {
            plist_dict_set_item(reply.get(), "Error",
                                plist_new_string("Device has a passcode set"));
        } else {
            plist_dict_set_item(reply.get(), "Error", plist_new_string("Invalid action"));
        }
        if (!write_service(fd, reply.get()))
            return;
    }
}

}  // namespace wandrel::testing
