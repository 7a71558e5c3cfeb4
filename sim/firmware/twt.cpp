/*
 * Answers the host's TSF query and keeps its agreement updates, whether they come in legacy or
 * unified framing. A caller tests IsTsfQuery and builds the reply with TsfAnswer, while
 * TakeCommand reduces both framings to one byte layout before decoding it. Each update it
 * recognises goes into the command list, but only a well-formed one changes the agreement table.
 */
#include "sim/firmware/twt.h"

#include <algorithm>

#include "sim/common/bytes.h"

namespace sim::fw {
namespace {

constexpr uint16_t kLegacyExtended = 0xED;
constexpr uint8_t kExtTsf = 0x3C;
constexpr uint8_t kExtTwt = 0x94;
constexpr uint16_t kUniTsf = 0x1A;
constexpr uint16_t kUniTwt = 0x14;
constexpr size_t kLegacyTwtBytes = 44;
constexpr size_t kLegacyTsfBytes = 8;
constexpr size_t kTsfAtLegacyPayload = 20;  // byte 32 of the event with its 12-byte header
constexpr size_t kUniTwtElement = 32;

bool IsLegacy(const Command& c, uint8_t ext) {
    return c.framing == Framing::Legacy && c.id == kLegacyExtended && c.extendedId == ext;
}

}  // namespace

bool TwtFirmware::IsTsfQuery(const Command& c) const {
    return IsLegacy(c, kExtTsf) || (c.framing == Framing::Unified && c.id == kUniTsf);
}

// The legacy answer echoes up to 8 request bytes, zero-filled when the request is shorter, and
// puts the TSF in bytes 20 to 27 of a 28-byte body.
std::vector<uint8_t> TwtFirmware::TsfAnswer(const Command& c, uint64_t tsfUs) const {
    if (c.framing == Framing::Unified) {
        // The request's element comes back with the TSF behind its 4 bytes.
        std::vector<uint8_t> data(12, 0);
        const auto area = TlvArea(c);
        for (size_t k = 0; k < 4 && kTlvHead + k < area.size(); ++k) data[k] = area[kTlvHead + k];
        ByteWriter(data).U64(4, tsfUs);
        std::vector<uint8_t> out;
        AppendTlv(out, 0, data);
        return out;
    }
    std::vector<uint8_t> body(kTsfAtLegacyPayload + 8, 0);
    std::copy_n(c.payload.begin(), std::min(c.payload.size(), kLegacyTsfBytes), body.begin());
    ByteWriter(body).U64(kTsfAtLegacyPayload, tsfUs);
    return body;
}

// Returns true for an agreement update even when it is malformed, so the caller treats it as
// handled; false means the command belongs to someone else.
bool TwtFirmware::TakeCommand(const Command& c) {
    TwtAgreementCommand t;
    t.framing = c.framing;
    std::vector<uint8_t> legacy;
    if (IsLegacy(c, kExtTwt)) {
        t.malformed = c.payload.size() != kLegacyTwtBytes;
        legacy = c.payload;
    } else if (c.framing == Framing::Unified && c.id == kUniTwt) {
        ByteReader r(c.payload);
        const uint16_t tag = r.U16(kUniFixedPart);
        const uint16_t length = r.U16(kUniFixedPart + 2);
        // The element length counts its own tag and length fields, which is why the whole payload
        // must be exactly the fixed part plus 32 bytes.
        t.malformed = tag != 0 || length != kUniTwtElement ||
                      c.payload.size() != kUniFixedPart + kUniTwtElement;
        const size_t at = kUniFixedPart + kTlvHead;
        if (c.payload.size() > at) legacy.assign(c.payload.begin() + at, c.payload.end());
        // The fixed part names the BSS as the legacy byte 7 does.
        if (!c.payload.empty() && legacy.size() > 7 && legacy[7] != c.payload[0]) {
            t.malformed = true;
        }
    } else {
        return false;
    }
    // Padding to at least 28 bytes keeps the copy below inside the buffer when the command is
    // short; a longer one keeps its length.
    legacy.resize(std::max<size_t>(legacy.size(), t.fields.size()), 0);
    std::copy_n(legacy.begin(), t.fields.size(), t.fields.begin());
    ByteReader r(legacy);
    t.index = r.U8(0);
    t.action = r.U8(1);
    t.ownMacIndex = r.U8(2);
    t.flowId = r.U8(3);
    t.peerWlanIndex = r.U16(4);
    t.duration = r.U8(6);
    t.bssIndex = r.U8(7);
    t.targetWakeTime = r.U64(8);
    t.mantissa = r.U16(16);
    t.exponent = r.U8(18);
    t.flags = r.U8(20);
    // Recorded before the malformed check, so that bad commands still show up in Commands().
    commands_.push_back(t);
    if (t.malformed) return true;
    switch (t.action) {
        case 0:
            // An add for an index already in use replaces the agreement held there.
            table_[t.index] = t;
            break;
        case 2:
            table_.erase(t.index);
            break;
        case 3:
            // One command can remove several table entries here: the peer and the BSS must both
            // match, and the command's own index plays no part.
            std::erase_if(table_, [&](const auto& kv) {
                return kv.second.peerWlanIndex == t.peerWlanIndex &&
                       kv.second.bssIndex == t.bssIndex;
            });
            break;
        case 4:
            table_.clear();
            break;
        default:
            break;
    }
    return true;
}

std::vector<uint8_t> TxStatusPayload(uint8_t packetId, uint8_t status, uint8_t wlanIndex) {
    std::vector<uint8_t> p(28, 0);
    p[0] = packetId;
    p[1] = status;
    p[4] = wlanIndex;
    return p;
}

}  // namespace sim::fw
