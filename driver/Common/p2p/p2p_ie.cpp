/*
 * Builds and reads the attributes carried in Wi-Fi Direct information elements. For sending,
 * InsertP2PSubElmt or InsertP2PGroupInfoSubElmt writes one attribute into the caller's buffer, and
 * P2pMakeP2pElements cuts a run of attributes into vendor elements. For receiving, P2pParseSubElmt
 * gathers the attribute bytes of a frame's elements, WalkAttributes splits them and ReadAttribute
 * stores each in P2pParsedAttributes. A writer's result of 0 means there is nothing to send; a
 * reader shows what it accepted through the bits of Seen. Nothing is kept between calls.
 */
#include "driver/Common/p2p/p2p_ie.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_wsc.h"
#include "driver/Common/rlm/rlm_types.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// The country string that opens the body of both channel attributes and the channel list.
constexpr uint8_t kCountry[3] = {'G', 'L', 0x04};
constexpr uint16_t kExtListenPeriodMs = 1000;
constexpr uint16_t kExtListenIntervalMs = 4000;
constexpr uint32_t kHeader = 3;  // id and 16-bit length

bool IsP2pPort(const PortContext* port) {
    return port != nullptr &&
           (port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
            port->PortType == PORT_TYPE_P2P_CLIENT);
}

uint8_t BandOf(uint8_t channel) { return channel <= 14 ? 1 : 2; }

// Header and body; the body must fit the buffer with its header.
uint32_t Put(std::span<uint8_t> out, uint8_t id, std::span<const uint8_t> body) {
    if (out.size() < kHeader + body.size()) return 0;
    out[0] = id;
    out[1] = static_cast<uint8_t>(body.size());
    out[2] = static_cast<uint8_t>(body.size() >> 8);
    if (!body.empty()) std::memcpy(out.data() + kHeader, body.data(), body.size());
    return static_cast<uint32_t>(kHeader + body.size());
}

// The body is the country string, the operating class and the channel, 5 bytes in all, so the
// attribute takes 8. ReadChannel picks up the same offsets, 3 and 4.
uint32_t PutChannel(std::span<uint8_t> out, uint8_t id, uint8_t channel) {
    const uint8_t body[5] = {kCountry[0], kCountry[1], kCountry[2],
                             P2pOpClassOfChannel(channel, BandOf(channel), 4), channel};
    return Put(out, id, body);
}

// Body layout: address (6), config methods (2, big-endian), primary type (8), count of secondary
// types (1), those types at 8 bytes each, then the name behind its own 4-byte header. One
// secondary type and a 10-byte name make 17 + 8 + 4 + 10 = 39 bytes, or 42 with the attribute
// header.
uint32_t PutDeviceInfo(PortContext* port, const uint8_t* address, std::span<uint8_t> out) {
    std::array<uint8_t, P2P_ATTR_BUFFER_SIZE> body{};
    size_t n = 0;
    std::memcpy(body.data(), address, 6);
    body[6] = static_cast<uint8_t>(port->ConfigMethods >> 8);
    body[7] = static_cast<uint8_t>(port->ConfigMethods);
    std::memcpy(body.data() + 8, port->PrimaryDevType, 8);
    const uint32_t nameLength = std::min<uint32_t>(port->P2pDeviceNameLength, P2P_NAME_MAX);
    // The secondary list the OS gave, as much of it as the buffer takes
    // beside the name.
    uint32_t secondary = 0;
    if (IsP2pPort(port) && port->SecondaryDevTypes != nullptr && port->SecondaryDevTypeCount != 0) {
        // The 21 stands for the 17 fixed bytes and the 4-byte name header. Reserving them and the
        // name first means that an overlong type list is shortened rather than the name pushed
        // out.
        const uint32_t room = (P2P_ATTR_BUFFER_SIZE - kHeader - 21 - nameLength) / 8;
        secondary = std::min<uint32_t>({port->SecondaryDevTypeCount, room, 255});
    }
    // The count written is the clipped one; the reader finds the name from it, so it must match
    // the types that follow.
    body[16] = static_cast<uint8_t>(secondary);
    n = 17;
    if (secondary != 0) {
        std::memcpy(body.data() + n, port->SecondaryDevTypes, secondary * 8);
        n += secondary * 8;
    }
    body[n++] = static_cast<uint8_t>(WSC_ATTR_DEVICE_NAME >> 8);
    body[n++] = static_cast<uint8_t>(WSC_ATTR_DEVICE_NAME & 0xFF);
    body[n++] = 0;
    body[n++] = static_cast<uint8_t>(nameLength);
    std::memcpy(body.data() + n, port->P2pDeviceName, nameLength);
    n += nameLength;
    return Put(out, P2P_ATTR_DEVICE_INFO, std::span<const uint8_t>(body.data(), n));
}

}  // namespace

// Writes runs of class, count and channels. A P2P device port takes its channels from the record,
// with the count in byte 1 and the channels from byte 2; other ports use the adapter's own list.
// If channels 1 and 6 share class X and 36 has class Y, the result is X 2 1 6 Y 1 36, 7 bytes
// long.
void InsertP2PSubElmtChannelList(AdapterContext* adapter, PortContext* port,
                                 const uint8_t* record, uint8_t* outLength,
                                 std::span<uint8_t> out) {
    if (outLength != nullptr) *outLength = 0;
    if (adapter == nullptr || port == nullptr) return;
    const bool device = port->PortType == PORT_TYPE_P2P_DEVICE;
    uint8_t channels[P2P_CHANNEL_LIST_MAX] = {};
    uint32_t count = 0;
    if (device) {
        if (record == nullptr) return;
        count = std::min<uint32_t>(record[1], P2P_CHANNEL_LIST_MAX);
        std::memcpy(channels, record + 2, count);
    } else {
        count = std::min<uint32_t>(adapter->ChannelListNum, P2P_CHANNEL_LIST_MAX);
        for (uint32_t i = 0; i < count; ++i) channels[i] = adapter->ChannelList[i].ChannelNum;
    }
    const uint8_t kind = device ? 4 : 1;
    size_t at = 0;
    size_t countAt = 0;
    uint8_t openClass = 0;
    bool open = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t channel = channels[i];
        const uint8_t cls = P2pOpClassOfChannel(channel, BandOf(channel), kind);
        // A new entry opens whenever the class differs from that of the previous channel, so
        // channels that are not grouped by class repeat a class instead of being merged.
        if (!open || cls != openClass) {
            // Room is required for the class, the count and at least one channel, so no entry is
            // ever left empty. The limit of 255 is there because the total length is returned in
            // one byte.
            if (at + 3 > out.size() || at + 3 > 255) break;
            out[at] = cls;
            countAt = at + 1;
            out[countAt] = 0;
            at += 2;
            openClass = cls;
            open = true;
        } else if (at + 1 > out.size() || at + 1 > 255) {
            break;
        }
        out[at++] = channel;
        // The count byte was set to 0 when the entry opened and grows with each channel written,
        // so it stays right even if the loop stops early.
        out[countAt]++;
    }
    if (outLength != nullptr) *outLength = static_cast<uint8_t>(at);
}

// Writes one attribute and returns its length with the header. The buffer is zeroed and its first
// byte set to the id even when the result is 0, so a caller must go by the result and not by the
// buffer's contents. The source's meaning and required size depend on the id: from 1 byte to an
// address of 6 or a whole channel record.
uint32_t InsertP2PSubElmt(AdapterContext* adapter, PortContext* port, uint8_t id,
                          const uint8_t* source, std::span<uint8_t> out) {
    if (out.empty()) return 0;
    const size_t size = std::min<size_t>(out.size(), P2P_ATTR_BUFFER_SIZE);
    out = out.first(size);
    std::fill(out.begin(), out.end(), 0);
    out[0] = id;
    if (adapter == nullptr || port == nullptr) return 0;
    // Extended listen timing is built from constants, and the channel list can come from the
    // adapter, so only these two may lack a source.
    const bool needsSource = id != P2P_ATTR_EXT_LISTEN_TIMING && id != P2P_ATTR_CHANNEL_LIST;
    if (needsSource && source == nullptr) return 0;
    switch (id) {
    case P2P_ATTR_STATUS:
    case P2P_ATTR_GO_INTENT:
    case P2P_ATTR_INVITATION_FLAGS:
        return Put(out, id, std::span<const uint8_t>(source, 1));
    case P2P_ATTR_CAPABILITY:
    case P2P_ATTR_CONFIG_TIMEOUT:
        return Put(out, id, std::span<const uint8_t>(source, 2));
    case P2P_ATTR_DEVICE_ID:
    case P2P_ATTR_GROUP_BSSID:
    case P2P_ATTR_INTENDED_ADDR:
        return Put(out, id, std::span<const uint8_t>(source, 6));
    case P2P_ATTR_LISTEN_CHANNEL:
        return PutChannel(out, id, source[0]);
    case P2P_ATTR_OP_CHANNEL:
        // On a P2P port the source is a finished 5-byte body, country and class included. On other
        // ports it is a single channel number, and the rest is derived from it.
        if (IsP2pPort(port)) return Put(out, id, std::span<const uint8_t>(source, 5));
        return PutChannel(out, id, source[0]);
    case P2P_ATTR_EXT_LISTEN_TIMING: {
        // Both values are little-endian: 1000 is 0x03E8 and goes out as E8 03, 4000 is 0x0FA0 and
        // goes out as A0 0F.
        const uint8_t body[4] = {kExtListenPeriodMs & 0xFF, kExtListenPeriodMs >> 8,
                                 kExtListenIntervalMs & 0xFF, kExtListenIntervalMs >> 8};
        return Put(out, id, body);
    }
    // The country string precedes the class entries. For a P2P device port the source is the
    // channel record that InsertP2PSubElmtChannelList reads.
    case P2P_ATTR_CHANNEL_LIST: {
        uint8_t entries[P2P_ATTR_BUFFER_SIZE] = {};
        uint8_t n = 0;
        InsertP2PSubElmtChannelList(adapter, port, source,
                                    &n, std::span<uint8_t>(entries, size - kHeader - 3));
        uint8_t body[P2P_ATTR_BUFFER_SIZE] = {};
        std::memcpy(body, kCountry, 3);
        std::memcpy(body + 3, entries, n);
        return Put(out, id, std::span<const uint8_t>(body, 3u + n));
    }
    case P2P_ATTR_DEVICE_INFO:
        return PutDeviceInfo(port, source, out);
    // The address comes from the source but the SSID from the port, so the port's name must be set
    // beforehand. A 9-byte SSID gives a body of 15 bytes.
    case P2P_ATTR_GROUP_ID: {
        uint8_t body[6 + P2P_SSID_MAX] = {};
        const uint8_t ssidLength = std::min<uint8_t>(port->GroupSsidLength, P2P_SSID_MAX);
        std::memcpy(body, source, 6);
        std::memcpy(body + 6, port->GroupSsid, ssidLength);
        return Put(out, id, std::span<const uint8_t>(body, 6u + ssidLength));
    }
    // The body is an address, a count of 1 and a list of one interface address. The source address
    // fills both places.
    case P2P_ATTR_INTERFACE: {
        uint8_t body[13] = {};
        std::memcpy(body, source, 6);
        body[6] = 1;
        std::memcpy(body + 7, source, 6);
        return Put(out, id, body);
    }
    default:
        // Minor reason, manageability, notice of absence (written by the
        // absence code), group info (its own writer) and unknown ids.
        return 0;
    }
}

// Packs one descriptor per client behind a single attribute header, which is filled in last, once
// the total is known. Clients are written in order until one does not fit; that one and those
// after it are left out, so the attribute stays well formed.
uint32_t InsertP2PGroupInfoSubElmt(AdapterContext*, PortContext*,
                                   std::span<const P2pClientInfo> clients, std::span<uint8_t> out) {
    if (out.size() < kHeader) return 0;
    std::fill(out.begin(), out.end(), 0);
    size_t at = kHeader;
    for (const P2pClientInfo& c : clients) {
        const uint32_t secondary = std::min<uint32_t>(c.NumSecondaryDevTypes, P2P_SECONDARY_TYPES_MAX);
        const uint32_t name = std::min<uint32_t>(c.DeviceNameLength, P2P_NAME_MAX);
        // The descriptor's own length byte is not counted in this value. The 28 is 24 fixed bytes
        // plus the 4-byte name header: a 5-byte name and one secondary type give 28 + 5 + 8 = 41,
        // and the client takes 42 bytes.
        const uint32_t rest = 28 + name + 8 * secondary;
        // The body has to fit both the buffer and the attribute's 16-bit length field.
        if (at + 1 + rest > out.size() || at + 1 + rest - kHeader > 0xFFFF) break;
        uint8_t* d = out.data() + at;
        d[0] = static_cast<uint8_t>(rest);
        std::memcpy(d + 1, c.DeviceAddr, 6);
        std::memcpy(d + 7, c.InterfaceAddr, 6);
        d[13] = static_cast<uint8_t>(c.DevCapability | (c.Discoverable != 0 ? 0x02 : 0));
        // Big-endian, as in Device Info and the WSC attribute: one order
        // for writer and reader.
        d[14] = static_cast<uint8_t>(c.ConfigMethods >> 8);
        d[15] = static_cast<uint8_t>(c.ConfigMethods);
        std::memcpy(d + 16, c.PrimaryDevType, 8);
        d[24] = static_cast<uint8_t>(secondary);
        std::memcpy(d + 25, c.SecondaryDevTypes, 8 * secondary);
        uint8_t* n = d + 25 + 8 * secondary;
        n[0] = static_cast<uint8_t>(WSC_ATTR_DEVICE_NAME >> 8);
        n[1] = static_cast<uint8_t>(WSC_ATTR_DEVICE_NAME & 0xFF);
        n[2] = 0;
        n[3] = static_cast<uint8_t>(name);
        std::memcpy(n + 4, c.DeviceName, name);
        at += 1 + rest;
    }
    // With no client written there is no attribute at all, rather than one with an empty body.
    if (at == kHeader) {
        out[0] = 0;
        return 0;
    }
    const size_t body = at - kHeader;
    out[0] = P2P_ATTR_GROUP_INFO;
    out[1] = static_cast<uint8_t>(body);
    out[2] = static_cast<uint8_t>(body >> 8);
    return static_cast<uint32_t>(at);
}

// Splits the attributes without regard to their borders, so one may begin in one element and end
// in the next; the reader joins them again. Returns 0 if the buffer is too small, though earlier
// elements may already have been written to it.
uint32_t P2pMakeP2pElements(std::span<const uint8_t> attributes, std::span<uint8_t> out) {
    size_t at = 0;
    size_t done = 0;
    // The body runs at least once, so an empty attribute list still gives one element of 6 bytes:
    // id 221, length 4 and the 4 bytes of P2P_OUI.
    do {
        const size_t chunk = std::min<size_t>(attributes.size() - done, P2P_IE_PAYLOAD_MAX);
        if (at + 6 + chunk > out.size()) return 0;
        out[at] = 221;
        out[at + 1] = static_cast<uint8_t>(4 + chunk);
        std::memcpy(out.data() + at + 2, P2P_OUI, 4);
        if (chunk != 0) std::memcpy(out.data() + at + 6, attributes.data() + done, chunk);
        at += 6 + chunk;
        done += chunk;
    } while (done < attributes.size());
    return static_cast<uint32_t>(at);
}

// ---------------------------------------------------------------- reader

namespace {

// The attribute bytes of every P2P element, joined: a long attribute spread
// over several elements reads whole. Bytes that do not fit are dropped (the
// walk then ends at the attribute they cut).
constexpr size_t kJoinedMax = 4096;

// The compared bytes start at offset 2 behind an 8-bit length and at offset 3 behind a 16-bit one.
// The size test comes first, so a short element is never read past its end.
bool IsP2pElement(std::span<const uint8_t> e, size_t ouiAt) {
    return e.size() >= ouiAt + 4 && std::memcmp(e.data() + ouiAt, P2P_OUI, 4) == 0;
}

void ReadChannel(ByteReader& r, uint8_t* cls, uint8_t* channel) {
    *cls = r.U8(3);
    *channel = r.U8(4);
}

// Stores one attribute. A body of the wrong size returns before its Seen bit is set, so that bit,
// and not a field's value, tells whether the attribute was accepted. When an id occurs twice, the
// later values overwrite the earlier ones.
void ReadAttribute(uint8_t id, std::span<const uint8_t> body, uint8_t nameWanted,
                   P2pParsedAttributes* out) {
    ByteReader r(body);
    const size_t n = body.size();
    switch (id) {
    case P2P_ATTR_STATUS:
        if (n != 1) return;
        out->Status = r.U8(0);
        break;
    case P2P_ATTR_MINOR_REASON:
        if (n != 1) return;
        out->MinorReason = r.U8(0);
        break;
    case P2P_ATTR_CAPABILITY:
        if (n != 2) return;
        out->DevCapability = r.U8(0);
        out->GroupCapability = r.U8(1);
        break;
    case P2P_ATTR_DEVICE_ID:
        if (n != 6) return;
        std::memcpy(out->DeviceAddr, body.data(), 6);
        break;
    case P2P_ATTR_GO_INTENT:
        if (n != 1) return;
        out->GoIntent = r.U8(0);
        break;
    case P2P_ATTR_CONFIG_TIMEOUT:
        if (n != 2) return;
        out->GoConfigTimeout = r.U8(0);
        out->ClientConfigTimeout = r.U8(1);
        break;
    case P2P_ATTR_LISTEN_CHANNEL:
        if (n != 5) return;
        ReadChannel(r, &out->ListenClass, &out->ListenChannel);
        break;
    case P2P_ATTR_GROUP_BSSID:
        if (n != 6) return;
        std::memcpy(out->GroupBssid, body.data(), 6);
        break;
    case P2P_ATTR_EXT_LISTEN_TIMING:
        if (n != 4) return;
        out->ExtListenPeriod = r.U16(0);
        out->ExtListenInterval = r.U16(2);
        break;
    case P2P_ATTR_INTENDED_ADDR:
        if (n != 6) return;
        std::memcpy(out->IntendedAddr, body.data(), 6);
        break;
    case P2P_ATTR_MANAGEABILITY:
        if (n != 1) return;
        out->Manageability = r.U8(0);
        break;
    // The classes are dropped and the channels of all entries are put into one flat list. After
    // the 3 country bytes, X 2 1 6 Y 1 36 is read at offsets 3 and 7 and gives 1, 6, 36.
    case P2P_ATTR_CHANNEL_LIST: {
        if (n <= 5) return;
        std::memset(out->ChannelList, 0, sizeof(out->ChannelList));
        size_t listed = 0;
        size_t at = 3;
        // Each entry: class, count, channels; an entry whose count passes
        // the body ends the list there, and the list stops at its size.
        while (at + 2 <= n) {
            const size_t count = body[at + 1];
            if (at + 2 + count > n) break;
            for (size_t i = 0; i < count && listed < P2P_CHANNEL_LIST_MAX; ++i) {
                out->ChannelList[listed++] = body[at + 2 + i];
            }
            at += 2 + count;
        }
        break;
    }
    case P2P_ATTR_NOA:
        // Two sizes are accepted: index and CTWindow byte alone, or the same with one 13-byte
        // schedule. The short form leaves the schedule fields as they were.
        if (n != 2 && n != 15) return;
        out->NoaIndex = r.U8(0);
        out->NoaCtWindowOppPs = r.U8(1);
        if (n == 15) {
            out->NoaCount = r.U8(2);
            out->NoaDuration = r.U32(3);
            out->NoaInterval = r.U32(7);
            out->NoaStart = r.U32(11);
        }
        break;
    case P2P_ATTR_DEVICE_INFO: {
        if (n < 17) return;
        const size_t count = body[16];
        const size_t nameAt = 17 + 8 * count;
        if (nameAt + 4 > n) return;  // the count passes the attribute
        std::memcpy(out->DeviceAddr, body.data(), 6);
        out->DevInfoConfigMethods = static_cast<uint16_t>(body[6] << 8 | body[7]);
        std::memcpy(out->PrimaryDevType, body.data() + 8, 8);
        // Only the first 4 types are kept, but the name's position was computed from the full
        // count, so further types are stepped over correctly.
        out->NumSecondaryDevTypes = static_cast<uint8_t>(std::min<size_t>(count, 4));
        std::memcpy(out->SecondaryDevTypes, body.data() + 17, out->NumSecondaryDevTypes * 8u);
        const uint16_t type = static_cast<uint16_t>(body[nameAt] << 8 | body[nameAt + 1]);
        const size_t nameLength = static_cast<size_t>(body[nameAt + 2] << 8 | body[nameAt + 3]);
        // The name must lie inside the attribute, and fit its field.
        if (type == WSC_ATTR_DEVICE_NAME && nameLength <= P2P_NAME_MAX &&
            nameAt + 4 + nameLength <= n) {
            std::memset(out->DeviceName, 0, sizeof(out->DeviceName));
            std::memcpy(out->DeviceName, body.data() + nameAt + 4, nameLength);
            out->DeviceNameLength = static_cast<uint8_t>(nameLength);
        }
        break;
    }
    case P2P_ATTR_GROUP_INFO:
        if (!P2pParseGroupInfoAttribute(body, out)) return;
        break;
    case P2P_ATTR_GROUP_ID:
        // The address takes 6 bytes and the SSID 1 to 32, hence 7 to 38.
        if (n < 7 || n > 38) return;
        std::memcpy(out->GroupIdAddr, body.data(), 6);
        std::memset(out->GroupSsid, 0, sizeof(out->GroupSsid));
        std::memcpy(out->GroupSsid, body.data() + 6, n - 6);
        out->GroupSsidLength = static_cast<uint8_t>(n - 6);
        // The group's address serves as the device address only as long as no Device ID was read.
        // One that comes later overwrites it, so the Device ID wins over the Group ID in either
        // order.
        if ((out->Seen & (1u << P2P_ATTR_DEVICE_ID)) == 0) {
            std::memcpy(out->DeviceAddr, body.data(), 6);
        }
        break;
    case P2P_ATTR_INTERFACE:
        // Only a list of exactly one interface is taken: 6 bytes of address, the count and 6 more
        // bytes make 13.
        if (n != 13 || body[6] != 1) return;
        std::memcpy(out->InterfaceDeviceAddr, body.data(), 6);
        std::memcpy(out->InterfaceAddr, body.data() + 7, 6);
        break;
    case P2P_ATTR_OP_CHANNEL:
        if (n != 5) return;
        ReadChannel(r, &out->OpClass, &out->OpChannel);
        break;
    case P2P_ATTR_INVITATION_FLAGS:
        if (n != 1) return;
        out->InvitationFlags = r.U8(0);
        break;
    default:
        DBGPRINT(DBG_P2P, DBG_LVL_VERBOSE, "P2P attribute %u skipped", id);
        return;
    }
    (void)nameWanted;
    // Only the ids above get here (at most 18): any id of the frame may
    // be 32 or more, which no bit of the mask can stand for.
    out->Seen |= 1u << id;
}

// Stops at the first attribute whose length passes the end, keeping those already read. The loop
// condition guarantees a whole header, so the subtraction in the length check cannot wrap. One or
// two bytes left at the end are ignored.
void WalkAttributes(std::span<const uint8_t> attrs, uint8_t nameWanted, P2pParsedAttributes* out) {
    size_t at = 0;
    while (at + kHeader <= attrs.size()) {
        const uint8_t id = attrs[at];
        const size_t length = static_cast<size_t>(attrs[at + 1] | attrs[at + 2] << 8);
        if (length > attrs.size() - at - kHeader) {
            DBGPRINT(DBG_P2P, DBG_LVL_WARN, "P2P attribute %u: %zu bytes past the element", id,
                     length - (attrs.size() - at - kHeader));
            return;
        }
        ReadAttribute(id, attrs.subspan(at + kHeader, length), nameWanted, out);
        at += kHeader + length;
    }
}

}  // namespace

// Reads the client descriptors that InsertP2PGroupInfoSubElmt writes. On a false result the
// clients read before the bad one remain in the output, but ReadAttribute then leaves the Seen bit
// clear. An empty body is valid and gives a count of 0.
bool P2pParseGroupInfoAttribute(std::span<const uint8_t> body, P2pParsedAttributes* out) {
    if (out == nullptr) return false;
    out->GroupClientCount = 0;
    size_t at = 0;
    while (at < body.size()) {
        const size_t rest = body[at];
        // A length of at least 28 guarantees that the fixed fields, up to the type count at byte
        // 24, can be read.
        if (rest < 28 || at + 1 + rest > body.size()) return false;
        const uint8_t* d = body.data() + at;
        const size_t secondary = d[24];
        const size_t nameAt = 25 + 8 * secondary;
        if (nameAt + 4 > 1 + rest) return false;
        const size_t nameLength = static_cast<size_t>(d[nameAt + 2] << 8 | d[nameAt + 3]);
        // The parts have to fill the descriptor exactly. With a length of 41, one secondary type
        // and a 5-byte name, the name header is at 25 + 8 = 33, and 33 + 4 + 5 = 42 = 1 + 41.
        if (nameAt + 4 + nameLength != 1 + rest) return false;
        // Clients beyond the array are still checked for form but not stored, so a long list is
        // cut and not refused.
        if (out->GroupClientCount < P2P_GROUP_INFO_CLIENTS_MAX) {
            P2pClientInfo& c = out->GroupClients[out->GroupClientCount++];
            c = P2pClientInfo{};
            std::memcpy(c.DeviceAddr, d + 1, 6);
            std::memcpy(c.InterfaceAddr, d + 7, 6);
            c.DevCapability = d[13];
            c.ConfigMethods = static_cast<uint16_t>(d[14] << 8 | d[15]);
            std::memcpy(c.PrimaryDevType, d + 16, 8);
            c.NumSecondaryDevTypes = static_cast<uint8_t>(std::min<size_t>(secondary, 4));
            std::memcpy(c.SecondaryDevTypes, d + 25, 8u * c.NumSecondaryDevTypes);
            c.DeviceNameLength = static_cast<uint8_t>(std::min<size_t>(nameLength, P2P_NAME_MAX));
            std::memcpy(c.DeviceName, d + nameAt + 4, c.DeviceNameLength);
        }
        at += 1 + rest;
    }
    return true;
}

// The output is not cleared here: fields and Seen bits from before the call remain, so the caller
// starts from a fresh record. The result is false only for a null output or empty input; true does
// not mean that anything was found, which only Seen tells.
bool P2pParseSubElmt(AdapterContext*, std::span<const uint8_t> elements, uint8_t nameWanted,
                     P2pParsedAttributes* out) {
    if (out == nullptr || elements.empty()) return false;
    std::array<uint8_t, kJoinedMax> joined{};
    size_t joinedLength = 0;
    size_t at = 0;
    while (at + 2 <= elements.size()) {
        const std::span<const uint8_t> rest = elements.subspan(at);
        // The long form keeps a 16-bit length and has the OUI at byte 3.
        const bool longForm = rest[0] == 221 && IsP2pElement(rest, 3) && rest.size() >= 7 &&
                              !IsP2pElement(rest, 2);
        // The size includes the header: length bytes 0x2C 0x01 in the long form mean 300 + 3 =
        // 303, while an ordinary length of 44 means 46.
        const size_t size = longForm ? static_cast<size_t>(rest[1] | rest[2] << 8) + 3
                                     : static_cast<size_t>(rest[1]) + 2;
        // An element past the buffer, or a long form whose length does not
        // even cover its own OUI and type, ends the walk.
        if (size > rest.size() || (longForm && size < 7)) break;
        const std::span<const uint8_t> e = rest.first(size);
        size_t step = size;
        if (e[0] == 221 && !longForm && e.size() >= 6 && std::memcmp(e.data() + 2, WSC_OUI, 4) == 0) {
            // The WSC elements right after this one continue its data: the
            // run is read as one and the walk goes on after it.
            size_t run = size;
            // Each further element must lie whole within the buffer and have a length of at least
            // 4, enough for the OUI and type. The run ends at the first element of another kind,
            // which the main loop then handles.
            while (run + 6 <= rest.size() && rest[run] == 221 && rest[run + 1] >= 4 &&
                   run + 2 + rest[run + 1] <= rest.size() &&
                   std::memcmp(rest.data() + run + 2, WSC_OUI, 4) == 0) {
                run += 2u + rest[run + 1];
            }
            step = run;
            WscParsed wsc{};
            if (P2PParseWPSIE(rest.first(run), &wsc)) {
                if ((wsc.Seen & WSC_SEEN_DEV_PASS_ID) != 0) {
                    out->WscDevPassId = wsc.DevPassId;
                    out->Seen |= P2P_SEEN_WSC_DEV_PASS_ID;
                }
                if ((wsc.Seen & WSC_SEEN_CONFIG_METHODS) != 0) {
                    out->WscConfigMethods = wsc.ConfigMethods;
                    out->Seen |= P2P_SEEN_WSC_CONFIG_METHODS;
                }
                // The WSC name is taken only on request. The P2P attributes are walked after this
                // loop, so a valid name in Device Info replaces it.
                if (nameWanted == 1 && (wsc.Seen & WSC_SEEN_DEVICE_NAME) != 0) {
                    std::memcpy(out->DeviceName, wsc.DeviceName, sizeof(out->DeviceName));
                    out->DeviceNameLength = wsc.DeviceNameLength;
                    out->Seen |= P2P_SEEN_WSC_DEVICE_NAME;
                }
            }
        } else if (e[0] == 221 && (longForm || IsP2pElement(e, 2))) {
            // Skips the id, the length and the 4 bytes of P2P_OUI: 6 in the ordinary form, 7 with
            // the 16-bit length.
            const size_t first = longForm ? 7 : 6;
            const size_t n = std::min(e.size() - first, joined.size() - joinedLength);
            std::memcpy(joined.data() + joinedLength, e.data() + first, n);
            joinedLength += n;
            // A long form is taken as the last element, so nothing behind it is read.
            if (longForm) break;
        }
        at += step;
    }
    // The walk waits until all elements are joined, because an attribute may continue in a later
    // element with other elements in between.
    WalkAttributes(std::span<const uint8_t>(joined.data(), joinedLength), nameWanted, out);
    return true;
}
