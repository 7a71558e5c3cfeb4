/*
 * Decodes the two wire forms of the offload list into one NloList, keeps the last good list with
 * its on/off switch, and matches heard beacons against it. NloModel::OnCommand picks the decoder
 * by framing and chip generation; both decoders fill a local list through ReadNetworks and
 * ReadChannels and hand it over once the checks have passed. TakeList then stores the list or
 * counts the refusal. The list has to come before the switch, because a start without a stored
 * list leaves the offload stopped.
 */
#include "sim/firmware/nlo.h"

#include <algorithm>

#include "sim/air/mgmt_frames.h"
#include "sim/common/bytes.h"
#include "sim/common/text.h"

namespace sim::fw {

namespace {

constexpr size_t kMaxNetworks = 16;
constexpr size_t kEntryLength = 44;
constexpr size_t kSsidMax = 32;
constexpr size_t kMaxChannels = 74;
constexpr uint8_t kChannelTypeListed = 4;
// The legacy record.
constexpr size_t kLegacyCount = 4;
// The legacy fields sit at fixed places: 16 entries of 44 bytes from 368 end at 1072, where the
// channel type follows, and 74 two-byte channels from 1076 end at 1224, before the timing values.
constexpr size_t kLegacyNetworks = 368;
constexpr size_t kLegacyChannelType = 1072;
constexpr size_t kLegacyChannelCount = 1073;
constexpr size_t kLegacyChannels = 1076;
constexpr size_t kLegacyValues = 1228;
// The unified elements.
constexpr size_t kUniFixed = 4;
constexpr size_t kTlvHeadLength = 4;
constexpr uint16_t kUniTagChannels = 0x0C;
constexpr uint16_t kUniTagNetworks = 0x0F;
constexpr uint16_t kUniTagValues = 0x05;
constexpr uint8_t kSubtypeProbeResponse = 5;
constexpr uint8_t kSubtypeBeacon = 8;
constexpr size_t kFixedBeaconFields = 12;

// The 44-byte network entries: SSID, its length at +33, flags at +34, the
// cipher at +36.
bool ReadNetworks(std::span<const uint8_t> entries, size_t count, NloList* out, std::string* why) {
    if (count > kMaxNetworks) {
        *why = Format("%zu networks listed, at most %zu", count, kMaxNetworks);
        return false;
    }
    if (entries.size() < count * kEntryLength) {
        *why = Format("%zu networks in %zu bytes", count, entries.size());
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const std::span<const uint8_t> e = entries.subspan(i * kEntryLength, kEntryLength);
        ByteReader r(e);
        const uint8_t length = r.U8(33);
        // The length byte can say up to 255 while the SSID field has 32 bytes. Unchecked, the copy
        // below would take in the entry's other fields or run past its 44 bytes.
        if (length > kSsidMax) {
            *why = Format("network %zu: SSID of %u bytes", i, length);
            return false;
        }
        NloNetworkEntry n;
        n.ssid.assign(e.begin(), e.begin() + length);
        n.flags = r.U8(34);
        n.cipher = r.U16(36);
        out->networks.push_back(std::move(n));
    }
    return true;
}

bool ReadChannels(std::span<const uint8_t> entries, uint8_t type, size_t count, NloList* out,
                  std::string* why) {
    if (count > kMaxChannels || entries.size() < 2 * count) {
        *why = Format("%zu channels in %zu bytes", count, entries.size());
        return false;
    }
    // For another type the list stays empty, which stands for every channel; the count has been
    // checked by then, but the entries go unread.
    if (type != kChannelTypeListed) return true;  // the firmware's own channels
    for (size_t i = 0; i < count; ++i) {
        const ScanChannelEntry c{entries[2 * i], entries[2 * i + 1]};
        if (c.number == 0 || c.band < kScanBand24 || c.band > kScanBand6) {
            *why = Format("channel entry %zu: band %u, channel %u", i, c.band, c.number);
            return false;
        }
        out->channels.push_back(c);
    }
    return true;
}

}  // namespace

bool DecodeLegacyNloList(std::span<const uint8_t> payload, NloList* out, std::string* why) {
    // The exact length puts each fixed offset used below inside the payload, so no later read
    // needs a bounds check of its own.
    if (payload.size() != kLegacyNloListLength) {
        *why = Format("offload list of %zu bytes", payload.size());
        return false;
    }
    ByteReader r(payload);
    NloList list;
    list.sequence = r.U8(1);
    if (!ReadNetworks(payload.subspan(kLegacyNetworks), r.U8(kLegacyCount), &list, why) ||
        !ReadChannels(payload.subspan(kLegacyChannels), r.U8(kLegacyChannelType),
                      r.U8(kLegacyChannelCount), &list, why)) {
        return false;
    }
    for (size_t i = 0; i < list.values.size(); ++i) list.values[i] = r.U32(kLegacyValues + 4 * i);
    *out = std::move(list);
    return true;
}

bool DecodeUnifiedNloList(std::span<const uint8_t> payload, NloList* out, std::string* why) {
    if (payload.size() < kUniFixed) {
        *why = Format("scheduled scan of %zu bytes", payload.size());
        return false;
    }
    NloList list;
    list.sequence = payload[0];
    bool head = false;
    size_t at = kUniFixed;
    while (at < payload.size()) {
        ByteReader r(payload.subspan(at));
        const uint16_t tag = r.U16(0);
        const uint16_t length = r.U16(2);
        // An element's length counts its own 4-byte head. A smaller length is refused, since a
        // length of 0 would never move the loop on; one to three stray bytes at the end are
        // refused too, as no head fits in them.
        if (!r.ok() || length < kTlvHeadLength || length > payload.size() - at) {
            *why = Format("scheduled-scan element at %zu does not fit", at);
            return false;
        }
        const std::span<const uint8_t> e = payload.subspan(at, length);
        ByteReader v(e);
        bool ok = true;
        if (tag == kUniSchedScanTagHead) {
            head = true;
        } else if (tag == kUniTagNetworks) {
            // The count is at byte 4 and the entries start at byte 8, so two networks need 8 + 2 *
            // 44 = 96 bytes. The size test comes first because subspan(8) of a shorter element is
            // undefined.
            ok = e.size() >= 8 && ReadNetworks(e.subspan(8), v.U8(4), &list, why);
        } else if (tag == kUniTagChannels) {
            ok = e.size() >= 8 && ReadChannels(e.subspan(8), v.U8(4), v.U8(5), &list, why);
        } else if (tag == kUniTagValues) {
            for (size_t i = 0; i < list.values.size(); ++i) list.values[i] = v.U32(4 + 4 * i);
            ok = v.ok();
        }
        if (!ok) {
            // A reason already given by ReadNetworks or ReadChannels is kept; this one covers
            // elements that were too short to reach them. It relies on the caller passing an empty
            // string, as OnCommand does.
            if (why->empty()) *why = Format("scheduled-scan element 0x%02x cut short", tag);
            return false;
        }
        at += length;
    }
    if (!head) {
        *why = "scheduled scan without its head element";
        return false;
    }
    *out = std::move(list);
    return true;
}

// The result points into list.networks, so it holds only while the list is neither changed nor
// replaced. When two entries carry the same SSID, the first one wins.
const NloNetworkEntry* NloMatch(const NloList& list, std::span<const uint8_t> mpdu) {
    const std::optional<MgmtView> m = ReadMgmt(mpdu);
    if (!m.has_value() || (m->subtype != kSubtypeBeacon && m->subtype != kSubtypeProbeResponse) ||
        m->body.size() < kFixedBeaconFields) {
        return nullptr;
    }
    const auto ssid = FindElement(m->body.subspan(kFixedBeaconFields), 0);
    if (!ssid.has_value() || ssid->empty()) return nullptr;
    for (const NloNetworkEntry& n : list.networks) {
        // With both ends given, the lengths are compared as well, so a listed "Home" does not
        // match a heard "HomeNet".
        if (std::equal(n.ssid.begin(), n.ssid.end(), ssid->begin(), ssid->end())) return &n;
    }
    return nullptr;
}

bool NloModel::OnCommand(const Command& c) {
    std::string why;
    if (c.framing == Framing::Legacy && generation_ == Generation::Older) {
        if (c.id == kLegacyNloSwitch) {
            // A start that comes before any list leaves the offload stopped, and a list arriving
            // later does not start it; the host must send the switch again. An empty payload
            // changes nothing but still counts as handled.
            if (!c.payload.empty()) running_ = c.payload[0] == 0 && list_.has_value();
            return true;
        }
        if (c.id != kLegacyNloList) return false;
        NloList list;
        const bool decoded = DecodeLegacyNloList(c.payload, &list, &why);
        TakeList(decoded, std::move(list), why);
        return true;
    }
    if (c.framing != Framing::Unified || c.id != kUniScan) return false;
    const int tag = FirstTlvTag(c);
    if (tag == kUniSchedScanTagSwitch) {
        const std::span<const uint8_t> area = TlvArea(c);
        if (area.size() > kTlvHeadLength) running_ = area[kTlvHeadLength] == 0 && list_.has_value();
        return true;
    }
    if (tag != kUniSchedScanTagHead) return false;
    NloList list;
    const bool decoded = DecodeUnifiedNloList(c.payload, &list, &why);
    TakeList(decoded, std::move(list), why);
    return true;
}

// A refused list touches neither list_ nor running_, so an offload under way goes on with the
// earlier list. A good one replaces the list without changing the switch.
void NloModel::TakeList(bool decoded, NloList list, const std::string& why) {
    if (!decoded) {
        ++refused_;
        lastRefusal_ = why;
        return;
    }
    list_ = std::move(list);
}

}  // namespace sim::fw
