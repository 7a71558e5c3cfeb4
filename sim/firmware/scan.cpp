/*
 * Plays the firmware's side of a channel scan: it decodes the host's command from one of three
 * layouts into a ScanRequest, visits the channels one by one, sends probes and reports the visits
 * in a scan-done event. OnCommand decodes and passes a good request to Start, which fixes the
 * channel list and opens a log record. NextLocked plans each step under the mutex; Act carries it
 * out with the mutex released and arms the timer, whose OnTimer asks for the next step.
 * FinishLocked closes the scan when the channels run out or an abort arrives. While running_ is
 * set, log_.back() is the record of the current scan.
 */
#include "sim/firmware/scan.h"

#include <algorithm>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "sim/common/bytes.h"
#include "sim/common/text.h"

namespace sim::fw {
namespace {

constexpr size_t kSsidBytes = 32;
constexpr size_t kSsidEntry = 36;
constexpr size_t kMaxListChannels = 32;
constexpr uint16_t kFinchDeviceId = 0x3A44;
constexpr uint8_t kFlagRandomAddress = 0x20;
constexpr uint8_t kFlagBssidList = 0x08;
constexpr uint8_t kUniOptionSetAckByte = 0x07;
constexpr uint8_t kUniCommandResult = 0x01;
constexpr uint32_t kEventRingIndex = 0;  // the host's event ring (hardware RX ring 0)

// The result is false in every case, so a decoder can store the reason and leave in one return
// statement.
bool Fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
}

bool ValidEntry(const ScanChannelEntry& e) {
    return e.number != 0 && (e.band == kScanBand24 || e.band == kScanBand5 || e.band == kScanBand6);
}

// Reads n {band, channel} entries at offset.
bool ReadChannels(std::span<const uint8_t> p, size_t at, size_t n,
                  std::vector<ScanChannelEntry>* out, std::string* why) {
    // The offset is tested first because p.size() - at is unsigned and would wrap to a huge room
    // if at lay past the end.
    if (at > p.size() || 2 * n > p.size() - at) return Fail(why, "channel list past the command");
    for (size_t i = 0; i < n; ++i) {
        const ScanChannelEntry e{p[at + 2 * i], p[at + 2 * i + 1]};
        if (!ValidEntry(e)) {
            return Fail(why, Format("channel entry %u: band %u channel %u",
                                    static_cast<uint32_t>(i), e.band, e.number));
        }
        // Entries are appended to what out already holds, which lets the second list of a V2
        // request, or a repeated unified element, continue the first.
        out->push_back(e);
    }
    return true;
}

// An entry takes 36 bytes: a 32-bit length, then a fixed 32-byte field of which only the first
// length bytes are the SSID. The whole entry must fit even when the SSID is short; length 0 is
// accepted and gives an empty SSID.
bool ReadSsidEntry(std::span<const uint8_t> p, size_t at, std::vector<uint8_t>* out,
                   std::string* why) {
    ByteReader r(p);
    const uint32_t length = r.U32(at);
    if (!r.ok() || at + kSsidEntry > p.size()) return Fail(why, "SSID entry past the command");
    if (length > kSsidBytes) return Fail(why, Format("SSID length %u", length));
    out->assign(p.begin() + at + 4, p.begin() + at + 4 + length);
    return true;
}

// The caller's room is the space its layout leaves for the elements, so a length within the
// command but running into the next field is refused too. Out is replaced, not extended.
bool ReadExtra(std::span<const uint8_t> p, size_t lengthAt, size_t bytesAt, size_t room,
               std::vector<uint8_t>* out, std::string* why) {
    ByteReader r(p);
    const uint16_t length = r.U16(lengthAt);
    if (!r.ok()) return Fail(why, "element length past the command");
    if (length > kScanMaxExtraElements || length > room) {
        return Fail(why, Format("%u bytes of extra elements", length));
    }
    if (bytesAt > p.size() || length > p.size() - bytesAt)
        return Fail(why, "elements past the command");
    out->assign(p.begin() + bytesAt, p.begin() + bytesAt + length);
    return true;
}

// Returns the all-zero address when six bytes do not fit. Unicast rejects that value, so callers
// that test the result treat a missing address like an unused one.
Mac MacAt(std::span<const uint8_t> p, size_t at) {
    Mac m{};
    if (at <= p.size() && p.size() - at >= 6) std::copy_n(p.begin() + at, 6, m.begin());
    return m;
}

// The lowest bit of the first byte marks a group address, so 01:... and the broadcast address
// fail, as does all zeros, which stands for an empty slot.
bool Unicast(const Mac& m) {
    return (m[0] & 1) == 0 && std::any_of(m.begin(), m.end(), [](uint8_t b) { return b != 0; });
}

int64_t Now() {
    return os::Clock::SystemTime();
}

}  // namespace

const char* ScanFormatName(ScanFormat format) {
    switch (format) {
        case ScanFormat::LegacyV1:
            return "legacy 0x1A";
        case ScanFormat::LegacyV2:
            return "legacy 0x03";
        case ScanFormat::Unified:
            return "unified 0x16";
    }
    return "?";
}

// The V2 layout has two sizes and the device ID alone picks one. DecodeLegacyScanV2 demands
// exactly this length and reads short SSIDs only in the long one.
size_t ScanV2LengthFor(uint16_t deviceId) {
    return deviceId == kFinchDeviceId ? kScanV2LongLength : kScanV2Length;
}

// Decodes the fixed V1 layout. The request is built in a local and moved to *out only at the end,
// so a refused command leaves *out untouched; the other two decoders do the same.
bool DecodeLegacyScanV1(std::span<const uint8_t> p, ScanRequest* out, std::string* why) {
    if (p.size() != kScanV1Length) {
        return Fail(why, Format("scan request of %u bytes", static_cast<uint32_t>(p.size())));
    }
    ScanRequest q;
    q.format = ScanFormat::LegacyV1;
    ByteReader r(p);
    q.token = p[0];
    q.bssIndex = p[1];
    q.scanType = p[2];
    const uint8_t ssidLength = p[4];
    if (ssidLength > kSsidBytes) return Fail(why, Format("SSID length %u", ssidLength));
    // The SSID field spans bytes 12 to 43, so the limit of 32 keeps it clear of the channel type
    // at 44. Length 0 adds no SSID at all, and NextLocked then falls back to its default probe.
    if (ssidLength > 0) q.ssids.emplace_back(p.begin() + 12, p.begin() + 12 + ssidLength);
    q.dfsDwellMs = r.U16(8);
    q.channelDwellMs = r.U16(10);
    q.channelType = p[44];
    if (q.channelType == kChannelTypeList) {
        const uint8_t count = p[45];
        // The list starts at 48 and 32 entries of two bytes end at 112, exactly where the
        // extra-element length begins. A larger count would read that length as channels.
        if (count > kMaxListChannels)
            return Fail(why, Format("%u channels in a list of 32", count));
        if (!ReadChannels(p, 48, count, &q.channels, why)) return false;
    }
    if (!ReadExtra(p, 112, 114, kScanV1Length - 114, &q.extraElements, why)) return false;
    *out = std::move(q);
    return true;
}

// Decodes the V2 layout, whose offsets are fixed: four SSID entries from 8 end at 152, where the
// dwell times start. The channel list is split in two, with the extra elements lying between the
// parts.
bool DecodeLegacyScanV2(std::span<const uint8_t> p, size_t v2Length, ScanRequest* out,
                        std::string* why) {
    if (p.size() != v2Length) {
        return Fail(why, Format("scan request of %u bytes, the chip takes %u",
                                static_cast<uint32_t>(p.size()), static_cast<uint32_t>(v2Length)));
    }
    ScanRequest q;
    q.format = ScanFormat::LegacyV2;
    ByteReader r(p);
    q.token = p[0];
    q.bssIndex = p[1];
    q.scanType = p[2];
    q.ssidType = p[3];
    const uint8_t ssidCount = p[4];
    if (ssidCount > 4) return Fail(why, Format("%u SSIDs in a list of 4", ssidCount));
    for (size_t i = 0; i < ssidCount; ++i) {
        std::vector<uint8_t> ssid;
        if (!ReadSsidEntry(p, 8 + kSsidEntry * i, &ssid, why)) return false;
        q.ssids.push_back(std::move(ssid));
    }
    const uint8_t flags = p[6];
    q.dfsDwellMs = r.U16(152);
    q.channelDwellMs = r.U16(154);
    q.minDwellMs = r.U16(156);
    q.channelType = p[158];
    const uint8_t first = p[159];
    const uint8_t second = p[826];
    if (first > kMaxListChannels || second > kMaxListChannels) {
        return Fail(why, Format("%u + %u channels in two lists of 32", first, second));
    }
    // The second list is only an overflow of the first: 40 channels come as 32 + 8. A split such
    // as 20 + 20, or a second list while byte 7 is zero, is refused.
    if (second > 0 && (p[7] == 0 || first != kMaxListChannels)) {
        return Fail(why, Format("second channel list of %u behind a first of %u", second, first));
    }
    // For any other channel type the entries are ignored, though their counts were checked above;
    // Start then takes the channels from FirmwareChannels or the domain.
    if (q.channelType == kChannelTypeList) {
        if (!ReadChannels(p, 160, first, &q.channels, why)) return false;
        if (!ReadChannels(p, 830, second, &q.channels, why)) return false;
    }
    // The elements may fill bytes 226 to 825, 600 in all; byte 826 already holds the count of the
    // second channel list.
    if (!ReadExtra(p, 224, 226, 826 - 226, &q.extraElements, why)) return false;
    if ((flags & kFlagRandomAddress) != 0) {
        const Mac m = MacAt(p, 1112);
        if (!Unicast(m)) return Fail(why, "random source address is not a station address");
        q.randomAddress = m;
    }
    if ((flags & kFlagBssidList) != 0) {
        // 1124: four BSSIDs; 1149 and 1153: a channel and an SSID index each.
        for (size_t i = 0; i < 4; ++i) {
            const Mac m = MacAt(p, 1124 + 6 * i);
            // Empty slots are skipped together with their channel and SSID index, so the three
            // vectors stay parallel and entry i in each describes the same BSSID.
            if (!Unicast(m)) continue;
            q.bssids.push_back(m);
            q.bssidChannels.push_back(p[1149 + i]);
            q.bssidSsidIndexes.push_back(p[1153 + i]);
        }
    }
    if (v2Length == kScanV2LongLength) {
        const uint8_t shortCount = p[1148];
        if (shortCount > 4) return Fail(why, Format("%u short SSIDs in a list of 4", shortCount));
        for (size_t i = 0; i < shortCount; ++i) q.shortSsids.push_back(r.U32(1188 + 4 * i));
    }
    *out = std::move(q);
    return true;
}

// Walks the tagged elements behind the fixed part. They may come in any order, and unknown tags
// are passed over, but the parameter element must be present.
bool DecodeUnifiedScan(std::span<const uint8_t> p, ScanRequest* out, std::string* why) {
    if (p.size() < kUniFixedPart) return Fail(why, "scan command without its fixed part");
    ScanRequest q;
    q.format = ScanFormat::Unified;
    q.token = p[0];
    q.bssIndex = p[1];
    bool params = false;
    uint8_t flags = 0;
    // The BSSID elements in order: what they mean depends on the flags,
    // which are known only once every element is read.
    struct BssidElement {
        Mac address;
        uint8_t channel;
        uint8_t ssidIndex;
    };
    std::vector<BssidElement> bssidElements;
    size_t at = kUniFixedPart;
    ByteReader r(p);
    while (at < p.size()) {
        const uint16_t tag = r.U16(at);
        const uint16_t length = r.U16(at + 2);
        // The element length counts its own four bytes of tag and length. The lower bound also
        // keeps the loop moving: a length of 0 would leave at where it is forever.
        if (!r.ok() || length < kTlvHead || length > p.size() - at) {
            return Fail(why, Format("element at %u does not fit", static_cast<uint32_t>(at)));
        }
        const auto t = p.subspan(at, length);
        ByteReader tr(t);
        switch (tag) {
            case kUniScanTagParams:
                if (length < 20) return Fail(why, Format("parameter element of %u bytes", length));
                params = true;
                q.scanType = t[4];
                flags = t[6];
                q.channelDwellMs = tr.U16(10);
                q.minDwellMs = tr.U16(12);
                q.dfsDwellMs = tr.U16(14);
                break;
            case kUniScanTagSsid: {
                if (length < 8) return Fail(why, Format("SSID element of %u bytes", length));
                const uint8_t count = t[5];
                const bool shortForm = t[6] == 1;
                // Both forms use 36-byte entries behind an 8-byte head, so two SSIDs need an
                // element of at least 80 bytes. The limit is 4 short SSIDs or 10 full ones.
                if (count > (shortForm ? 4 : 10) || 8 + kSsidEntry * count > length) {
                    return Fail(why, Format("%u SSIDs in an element of %u bytes", count, length));
                }
                if (!shortForm) q.ssidType = t[4];
                for (size_t i = 0; i < count; ++i) {
                    if (shortForm) {
                        // A short SSID sits in a full-size entry: its length word must say 4, and
                        // the value follows in the next four bytes.
                        if (tr.U32(8 + kSsidEntry * i) != 4)
                            return Fail(why, "short SSID not 4 bytes");
                        q.shortSsids.push_back(tr.U32(12 + kSsidEntry * i));
                        continue;
                    }
                    std::vector<uint8_t> ssid;
                    if (!ReadSsidEntry(t, 8 + kSsidEntry * i, &ssid, why)) return false;
                    q.ssids.push_back(std::move(ssid));
                }
                break;
            }
            case kUniScanTagBssid: {
                if (length < 16) return Fail(why, Format("BSSID element of %u bytes", length));
                // [4] BSSID, [10] its channel, [11] its SSID index.
                bssidElements.push_back({MacAt(t, 4), t[10], t[11]});
                break;
            }
            case kUniScanTagChannel: {
                if (length < 8) return Fail(why, Format("channel element of %u bytes", length));
                const uint8_t count = t[5];
                // The unified form carries in one element what V2 splits over two lists, so up to
                // 64 channels are taken; 64 of them need 8 + 128 = 136 bytes.
                if (count > 2 * kMaxListChannels || 8 + 2u * count > length) {
                    return Fail(why,
                                Format("%u channels in an element of %u bytes", count, length));
                }
                q.channelType = t[4];
                if (q.channelType == kChannelTypeList &&
                    !ReadChannels(t, 8, count, &q.channels, why)) {
                    return false;
                }
                break;
            }
            case kUniScanTagIe:
                if (length < 8) return Fail(why, Format("element list of %u bytes", length));
                if (!ReadExtra(t, 4, 8, length - 8, &q.extraElements, why)) return false;
                break;
            default:
                break;  // elements the engine does not use
        }
        at += length;
    }
    if (!params) return Fail(why, "scan command without its parameter element");
    // Elements of one kind may repeat; together they still fit the fields
    // of one scan.
    if (q.ssids.size() > 10 || q.shortSsids.size() > 4 || q.bssids.size() > 4 ||
        q.channels.size() > 2 * kMaxListChannels ||
        q.extraElements.size() > kScanMaxExtraElements) {
        return Fail(why, "repeated elements hold more than one scan's fields");
    }
    if ((flags & kFlagBssidList) != 0) {
        // Every element is a listed BSSID, a list of one included; the
        // unused entries are zero.
        for (const BssidElement& e : bssidElements) {
            if (!Unicast(e.address)) continue;
            q.bssids.push_back(e.address);
            q.bssidChannels.push_back(e.channel);
            q.bssidSsidIndexes.push_back(e.ssidIndex);
        }
    } else if ((flags & kFlagRandomAddress) != 0 && !bssidElements.empty() &&
               Unicast(bssidElements.front().address)) {
        // Without a list the one element carries the random source address.
        q.randomAddress = bssidElements.front().address;
    }
    *out = std::move(q);
    return true;
}

// Tells where the firmware may probe without help from a domain. In the 5 GHz band, 48 and 149
// pass while 52 to 144 are listen-only; in the 2.4 GHz band, 12 and 13 are listen-only although
// FirmwareChannels still visits them.
bool ProbingAllowed(uint8_t band, uint8_t number) {
    switch (band) {
        case kScanBand24:
            return number >= 1 && number <= 11;
        case kScanBand5:
            return number < 52 || number > 144;
        case kScanBand6:
            return true;
        default:
            return false;
    }
}

// The channels for a request that brings no list. Type 1 gives the 2.4 GHz band alone (13
// channels) and type 2 the 5 GHz band alone (8 + 12 + 5 = 25); other types give both, plus 15
// channels of the 6 GHz band when with6G is set.
std::vector<ScanChannelEntry> FirmwareChannels(uint8_t channelType, bool with6G) {
    std::vector<ScanChannelEntry> out;
    if (channelType != 2) {
        for (uint8_t c = 1; c <= 13; ++c) out.push_back({kScanBand24, c});
    }
    if (channelType == 1) return out;
    for (uint8_t c = 36; c <= 64; c = static_cast<uint8_t>(c + 4)) out.push_back({kScanBand5, c});
    for (uint8_t c = 100; c <= 144; c = static_cast<uint8_t>(c + 4)) out.push_back({kScanBand5, c});
    for (uint8_t c = 149; c <= 165; c = static_cast<uint8_t>(c + 4)) out.push_back({kScanBand5, c});
    if (with6G && channelType != 2) {
        // The preferred scanning channels.
        for (int c = 5; c <= 229; c += 16) out.push_back({kScanBand6, static_cast<uint8_t>(c)});
    }
    return out;
}

// Any band other than the first two becomes 6 GHz, so the band must be valid already. ValidEntry
// sees to that for listed and granted channels, and Start keeps only domain channels whose band is
// in the firmware's list.
AirChannel ToAirChannel(const ScanChannelEntry& e) {
    const AirBand band = e.band == kScanBand24  ? AirBand::Band2G4
                         : e.band == kScanBand5 ? AirBand::Band5G
                                                : AirBand::Band6G;
    return MakeChannel(band, e.number);
}

// Builds the legacy payload from parallel arrays of 64 slots: channel numbers from 20, heard
// counts of two bytes from 84, bands from 276. Visits beyond 64 are left out, since a 65th number
// would land at 84, on the first count.
std::vector<uint8_t> LegacyScanDonePayload(uint8_t token, const std::vector<ScanVisit>& visits) {
    std::vector<uint8_t> p(kLegacyScanDoneLength, 0);
    ByteWriter w(p);
    const size_t n = std::min<size_t>(visits.size(), 64);
    p[0] = token;
    p[1] = n > 0 ? 1 : 0;
    p[16] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
        p[20 + i] = visits[i].channel.number;
        // The count is capped, not cut: 70,000 frames are reported as 65,535, where a plain cast
        // would give 4,464.
        w.U16(84 + 2 * i, static_cast<uint16_t>(std::min<uint32_t>(visits[i].heard, 0xFFFF)));
        p[276 + i] = visits[i].channel.band;
    }
    return p;
}

// Carries the same facts as the legacy payload, but as three elements, with the channels in
// records of 8 bytes behind a 4-byte head. The same limit of 64 visits applies.
std::vector<uint8_t> UnifiedScanDoneElements(const std::vector<ScanVisit>& visits) {
    const size_t n = std::min<size_t>(visits.size(), 64);
    std::vector<uint8_t> out;
    AppendTlv(out, 0, std::vector<uint8_t>(8, 0));
    const uint8_t report[] = {static_cast<uint8_t>(n > 0 ? 1 : 0), 0, 0, static_cast<uint8_t>(n)};
    AppendTlv(out, 1, report);
    std::vector<uint8_t> list(4 + 8 * n, 0);
    list[0] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = 4 + 8 * i;
        const uint16_t heard = static_cast<uint16_t>(std::min<uint32_t>(visits[i].heard, 0xFFFF));
        list[at] = visits[i].channel.number;
        list[at + 2] = visits[i].channel.band;
        // The count goes out low byte first: 300 frames (0x012C) are stored as 2C 01.
        list[at + 4] = static_cast<uint8_t>(heard);
        list[at + 5] = static_cast<uint8_t>(heard >> 8);
    }
    AppendTlv(out, 2, list);
    return out;
}

// ---- the engine ----

ScanEngine::ScanEngine(Device& device, Generation generation)
    : device_(device), generation_(generation) {
    timer_.Initialize(&ScanEngine::OnTimer, this);
}

// The order matters: Stop keeps a late step from arming the timer again, Detach ends the calls to
// Hear, and the flush waits for a timer callback already queued with this object as its context.
// The flush is left out on the DPC thread, which would be waiting for itself.
ScanEngine::~ScanEngine() {
    Stop();
    Air* air;
    bool flush;
    {
        std::lock_guard lock(mutex_);
        air = air_;
        flush = timerUsed_;
    }
    if (air != nullptr) air->Detach(this);
    if (flush && !os::IsDpcThread()) os::FlushQueuedDpcs();
}

// Only stores the pointer; the engine starts to listen when Act or Grant first tunes it to a
// channel.
void ScanEngine::AttachAir(Air* air) {
    std::lock_guard lock(mutex_);
    air_ = air;
}

void ScanEngine::SetWith6G(bool with6G) {
    std::lock_guard lock(mutex_);
    with6G_ = with6G;
}

// Without a value the firmware's own channel list and ProbingAllowed decide alone. An empty list
// is different: a scan without its own channel list then has nothing to visit and finishes at
// once.
void ScanEngine::SetDomain(std::optional<std::vector<DomainChannel>> channels) {
    std::lock_guard lock(mutex_);
    domain_ = std::move(channels);
}

// Legacy scan commands count only for the older generation, while a unified one is judged by the
// tag of its first element whatever the generation.
bool ScanEngine::IsScanCommand(const Command& c, Generation generation) {
    if (c.framing == Framing::Unified) {
        if (c.id != kUniScan) return false;
        // A scan request or its cancel; the scheduled-scan elements and tag 0
        // are not the scan engine's.
        const int tag = FirstTlvTag(c);
        return tag == kUniScanTagParams || tag == kUniScanTagCancel ||
               (tag >= kUniScanTagSsid && tag <= kUniScanTagIe + 1);
    }
    if (c.framing != Framing::Legacy || generation != Generation::Older) return false;
    return c.id == kLegacyScanV1 || c.id == kLegacyScanV2 || c.id == kLegacyScanAbort;
}

// Returns the reason when the command is refused, or nothing when it was taken. Decoding needs no
// shared state and happens before the lock; what to do is then decided under the lock and carried
// out after it is released.
std::optional<std::string> ScanEngine::OnCommand(const Command& c, uint16_t deviceId) {
    const bool unified = c.framing == Framing::Unified;
    std::optional<std::string> refused;
    ScanRequest request;
    std::string why;
    bool abort = false;
    bool decoded = false;
    if (unified && FirstTlvTag(c) == kUniScanTagCancel) {
        abort = true;
    } else if (!unified && c.id == kLegacyScanAbort) {
        if (c.payload.size() != 4) {
            return Format("scan abort of %u bytes", static_cast<uint32_t>(c.payload.size()));
        }
        abort = true;
    } else if (unified) {
        decoded = DecodeUnifiedScan(c.payload, &request, &why);
    } else if (c.id == kLegacyScanV1) {
        decoded = DecodeLegacyScanV1(c.payload, &request, &why);
    } else {
        decoded = DecodeLegacyScanV2(c.payload, ScanV2LengthFor(deviceId), &request, &why);
    }

    Step step;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (abort) {
            // An abort with no scan running is accepted and sends no done event, because the step
            // stays empty.
            if (running_) step = FinishLocked(true);
        } else if (!decoded) {
            refused = why;
            const uint8_t token = c.payload.empty() ? 0 : c.payload[0];
            // A request that cannot be decoded still gets a done event, with the token from its
            // first byte (0 for an empty payload) and no visits.
            step.done = DonePacket(token, {});
        } else if (running_) {
            // The second request gets no done event of its own; the running scan goes on and later
            // reports under its own token.
            refused = Format("scan %u while scan %u runs", request.token,
                             log_.empty() ? 0u : log_.back().request.token);
        } else {
            start = true;
        }
    }
    if (start) {
        Start(std::move(request));
    } else {
        Act(step);
    }
    if (unified && c.option == kUniOptionSetAckByte) {
        // The command result the host asked for: 0 taken, 1 refused.
        const std::array<uint8_t, 4> common = {static_cast<uint8_t>(c.id),
                                               static_cast<uint8_t>(c.id >> 8), 0, 0};
        const uint8_t result[4] = {static_cast<uint8_t>(refused.has_value() ? 1 : 0), 0, 0, 0};
        device_.InjectRx(kEventRingIndex, UnifiedEventPacket(generation_, kUniCommandResult,
                                                             c.sequence, common, result));
    }
    return refused;
}

// Sets up the run and performs its first step at once; the timer drives the rest. The record must
// be in log_ before NextLocked is called, which reads the request from there.
void ScanEngine::Start(ScanRequest request) {
    Step step;
    {
        std::lock_guard lock(mutex_);
        ++run_;
        running_ = true;
        next_ = 0;
        channels_ = request.channelType == kChannelTypeList
                        ? request.channels
                        : FirmwareChannels(request.channelType, with6G_);
        // The firmware's list now serves only to tell which bands are wanted. For type 1 only the
        // domain's 2.4 GHz channels remain, in the domain's order. A list sent by the host is
        // never replaced.
        if (request.channelType != kChannelTypeList && domain_.has_value()) {
            // The same bands, the domain's channels.
            std::vector<ScanChannelEntry> own;
            for (const DomainChannel& d : *domain_) {
                const bool band = std::any_of(channels_.begin(), channels_.end(), [&](const auto& e) {
                    return e.band == d.band;
                });
                if (band) own.push_back({d.band, d.number});
            }
            channels_ = std::move(own);
        }
        if (!request.randomAddress.has_value()) {
            // A BSS with an address of its own scans under that address. Storing it as the random
            // address lets SourceLocked, the radio and the clean-up in FinishLocked treat both
            // cases alike; an address chosen by the host takes precedence.
            const auto own = bssAddresses_.find(request.bssIndex);
            if (own != bssAddresses_.end() && own->second != device_.Radio().OwnAddress()) {
                request.randomAddress = own->second;
            }
        }
        if (request.randomAddress.has_value())
            device_.Radio().SetScanAddress(*request.randomAddress);
        ScanRecord record;
        record.request = std::move(request);
        record.startedAt = Now();
        log_.push_back(std::move(record));
        step = NextLocked();
    }
    Act(step);
}

void ScanEngine::SetBssAddresses(std::map<uint8_t, Mac> addresses) {
    std::lock_guard lock(mutex_);
    bssAddresses_ = std::move(addresses);
}

// Needs the mutex and a record in log_.
Mac ScanEngine::SourceLocked() const {
    const ScanRequest& q = log_.back().request;
    return q.randomAddress.has_value() ? *q.randomAddress : device_.Radio().OwnAddress();
}

// Plans the visit to the next channel, or the end of the scan when none is left, so an empty list
// finishes on the first call. It only fills in a Step and the log; tuning and sending are left to
// Act, after the mutex is released.
ScanEngine::Step ScanEngine::NextLocked() {
    if (next_ >= channels_.size()) return FinishLocked(false);
    ScanRecord& record = log_.back();
    const ScanRequest& q = record.request;
    const ScanChannelEntry entry = channels_[next_++];
    bool quiet = false;  // the domain forbids probing there
    if (domain_.has_value()) {
        for (const DomainChannel& d : *domain_) {
            if (d.band == entry.band && d.number == entry.number) {
                // The domain can only take probing away: a channel without these flags must still
                // pass ProbingAllowed, and one that the domain does not list is judged by
                // ProbingAllowed alone.
                quiet = (d.flags & (kDomainFlagPassive | kDomainFlagRadar)) != 0;
            }
        }
    }
    const bool probe = q.scanType != 0 && !quiet && ProbingAllowed(entry.band, entry.number);
    ScanVisit visit;
    visit.channel = entry;
    if (probe) {
        // The minimum dwell wins, then the channel dwell, then the default: 0 and 40 give 40 ms,
        // 20 and 40 give 20 ms. A passive visit instead takes the longer of the DFS and channel
        // dwell times.
        visit.dwellMs = q.minDwellMs != 0       ? q.minDwellMs
                        : q.channelDwellMs != 0 ? q.channelDwellMs
                                                : kDefaultActiveDwellMs;
    } else {
        const uint16_t longer = std::max(q.dfsDwellMs, q.channelDwellMs);
        visit.dwellMs = longer != 0 ? longer : kDefaultPassiveDwellMs;
    }
    Step step;
    step.tune = true;
    step.run = run_;
    step.channel = ToAirChannel(entry);
    if (probe) {
        const Mac source = SourceLocked();
        const std::vector<uint8_t> directDirect = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
        std::vector<std::vector<uint8_t>> ssids = q.ssids;
        // An active scan sends at least one probe per channel: with no SSID given it uses the
        // empty wildcard SSID, or for SSID type 2 the Wi-Fi Direct wildcard "DIRECT-".
        if (ssids.empty()) ssids.push_back(q.ssidType == 2 ? directDirect : std::vector<uint8_t>{});
        for (const auto& ssid : ssids) {
            // Sequence numbers in 802.11 have 12 bits, so 4095 is followed by 0. The counter
            // carries on from one scan to the next.
            sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
            step.probes.push_back(ProbeRequestFrame(source, kBroadcastMac, ssid, step.channel.band,
                                                    q.extraElements, sequence_));
        }
        for (size_t i = 0; i < q.bssids.size(); ++i) {
            const uint8_t on = i < q.bssidChannels.size() ? q.bssidChannels[i] : 0;
            // Channel 0 means the BSSID is probed on every channel that allows it. With two SSIDs
            // and one BSSID bound to channel 6, channel 6 gets three probes and channel 11 gets
            // two.
            if (on != 0 && on != entry.number) continue;
            const uint8_t index = i < q.bssidSsidIndexes.size() ? q.bssidSsidIndexes[i] : 0xFF;
            const std::vector<uint8_t> ssid =
                index < q.ssids.size() ? q.ssids[index] : std::vector<uint8_t>{};
            sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
            step.probes.push_back(ProbeRequestFrame(source, q.bssids[i], ssid, step.channel.band,
                                                    q.extraElements, sequence_));
        }
        visit.probes = static_cast<uint32_t>(step.probes.size());
    }
    step.dwellMs = visit.dwellMs;
    // From here on Hear adds its frames to this visit, because it counts into the last one of the
    // record.
    record.visits.push_back(visit);
    return step;
}

// Ends the run and collects what Act must undo and report. The caller holds the mutex and must
// have a scan running. An aborted scan reports the visits made so far.
ScanEngine::Step ScanEngine::FinishLocked(bool aborted) {
    Step step;
    ScanRecord& record = log_.back();
    running_ = false;
    // A new run number makes a step planned earlier but still being carried out fail the check in
    // Act, so it cannot arm the timer for a scan that is over.
    ++run_;
    timer_.Cancel();
    record.aborted = aborted;
    record.done = true;
    record.endedAt = Now();
    step.done = DonePacket(record.request.token, record.visits);
    step.home = home_;
    step.detach = !home_.has_value();
    step.clearScanAddress = record.request.randomAddress.has_value();
    return step;
}

// The generation, not the framing of the request, picks the event format.
std::vector<uint8_t> ScanEngine::DonePacket(uint8_t token,
                                            const std::vector<ScanVisit>& visits) const {
    if (generation_ == Generation::Newer) {
        return UnifiedEventPacket(generation_, kUniScanDone, 0, {token, 0, 0, 0},
                                  UnifiedScanDoneElements(visits));
    }
    return LegacyEventPacket(generation_, kLegacyScanDone, 0, 0,
                             LegacyScanDonePayload(token, visits));
}

// Must be called without the mutex: it takes the mutex itself, and frames put on the air can lead
// back into Hear, which needs it too.
void ScanEngine::Act(const Step& step) {
    Air* air;
    {
        std::lock_guard lock(mutex_);
        air = air_;
    }
    if (step.tune && air != nullptr) {
        air->Tune(&device_, step.channel);
        // The engine listens beside the device so that Hear can count frames on the visited
        // channel.
        air->Tune(this, step.channel);
        for (const auto& mpdu : step.probes) {
            AirFrame f;
            f.channel = step.channel;
            f.rate = ManagementRate(step.channel.band);
            f.mpdu = mpdu;
            // The device's own radio must not hear what it sends.
            air->Send(std::move(f), static_cast<const AirListener*>(&device_));
        }
    }
    // The timer is armed even without an Air, so the scan still runs through its channels and
    // reports them. The run check covers a Stop or an abort that came in while the probes were
    // being sent.
    if (step.tune) {
        std::lock_guard lock(mutex_);
        if (running_ && run_ == step.run) {
            timerUsed_ = true;
            timer_.Set(Now() + step.dwellMs * os::Clock::kTicksPerMs, 0);
        }
    }
    if (!step.done.has_value()) return;
    if (step.clearScanAddress) device_.Radio().SetScanAddress(std::nullopt);
    if (air != nullptr) {
        if (step.home.has_value()) {
            air->Tune(&device_, *step.home);
            air->Tune(this, *step.home);
        } else if (step.detach) {
            air->Detach(&device_);
            air->Detach(this);
        }
    }
    // The done event goes last, so the scan address is cleared and the radio is back on its home
    // channel, or off the air, before the host can react to it.
    device_.InjectRx(kEventRingIndex, *step.done);
}

void ScanEngine::OnTimer(void* context) {
    auto* self = static_cast<ScanEngine*>(context);
    Step step;
    {
        std::lock_guard lock(self->mutex_);
        // A callback may already be queued when the timer is cancelled; it finds running_ cleared
        // and leaves without planning a step.
        if (!self->running_) return;
        step = self->NextLocked();
    }
    self->Act(step);
}

// Records the home channel and moves there at once if no scan is running. An invalid band or
// channel 0 is ignored and the old home stays.
void ScanEngine::Grant(uint8_t band, uint8_t channel) {
    const ScanChannelEntry e{band, channel};
    if (!ValidEntry(e)) return;
    Air* air;
    bool running;
    {
        std::lock_guard lock(mutex_);
        home_ = ToAirChannel(e);
        air = air_;
        running = running_;
    }
    // A scan in progress comes back to the new home when it ends.
    if (air != nullptr && !running) {
        air->Tune(&device_, ToAirChannel(e));
        air->Tune(this, ToAirChannel(e));
    }
}

// Ends a scan silently: no done event is sent and the log record is not marked as done.
void ScanEngine::Stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    ++run_;
    timer_.Cancel();
}

bool ScanEngine::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// Returns a copy taken under the lock, so the caller can read it while a scan goes on adding
// visits.
std::vector<ScanRecord> ScanEngine::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// The record of a running scan has to stay, since NextLocked and FinishLocked go on to use
// log_.back().
void ScanEngine::ClearLog() {
    std::lock_guard lock(mutex_);
    if (running_) {
        ScanRecord current = log_.back();
        log_.clear();
        log_.push_back(std::move(current));
    } else {
        log_.clear();
    }
}

// Counts frames, not stations: one access point heard in three beacons adds 3. Other subtypes,
// probe requests among them, are ignored.
void ScanEngine::Hear(const AirFrame& frame) {
    const std::optional<MgmtView> m = ReadMgmt(frame.mpdu);
    if (!m.has_value() || (m->subtype != kSubtypeBeacon && m->subtype != kSubtypeProbeRsp)) return;
    std::lock_guard lock(mutex_);
    if (!running_ || log_.empty() || log_.back().visits.empty()) return;
    ++log_.back().visits.back().heard;
}

}  // namespace sim::fw
