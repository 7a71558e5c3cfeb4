// What both generations' descriptor writers share: the peer's block-ack
// session for a TID, the frame's fixed basic rate and port 0's fixed rate.
#pragma once
#include <cstdint>
#include <cstring>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/txinfo_types.h"

inline constexpr uint16_t FRAME_TYPE_MGMT = 0;
inline constexpr uint16_t FRAME_TYPE_CTRL = 1;
inline constexpr uint16_t FRAME_TYPE_DATA = 2;
inline constexpr uint16_t SUBTYPE_PROBE_REQ = 4;
inline constexpr uint16_t SUBTYPE_PROBE_RSP = 5;
inline constexpr uint16_t SUBTYPE_BEACON = 8;

// A descriptor's words as a writer builds them: in registers, stored into
// the descriptor once, whole, when the writer is done. The descriptor sits
// in the packet's buffer, which is cold when the frame comes: clearing it
// and then setting its fields one at a time read and wrote that line again
// for each field.
class TxdWords {
public:
    explicit TxdWords(TxDv1* descriptor) : descriptor_(descriptor) {}
    // Word by word: the words were just built with 4-byte stores, and a
    // wider read of them back would wait for those stores to retire
    // instead of taking each value from the store it came from.
    // (Volatile keeps the compiler from gathering the copy back into wide
    // reads.)
    ~TxdWords() {
        auto* out = reinterpret_cast<volatile uint32_t*>(descriptor_->Dw);
        for (uint32_t i = 0; i < 8; ++i) out[i] = dw[i];
    }
    TxdWords(const TxdWords&) = delete;
    TxdWords& operator=(const TxdWords&) = delete;

    uint32_t dw[8] = {};

private:
    TxDv1* descriptor_;
};
static_assert(sizeof(TxDv1) == sizeof(TxdWords::dw));

inline void SetBits(uint32_t& word, uint32_t shift, uint32_t width, uint32_t value) {
    const uint32_t mask = (width >= 32 ? ~0u : ((1u << width) - 1)) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
}

// The peer's transmit block-ack session for the TID; a TID above 7 has none.
inline bool TxBaEstablished(const MacTableEntry* peer, uint8_t tid) {
    return peer != nullptr && tid < 8 && (peer->TxBaOriBitmap & (1u << tid)) != 0;
}

// The token and its two bits go only on management frames other than probe
// requests, probe responses and beacons.
inline bool ManagementWantsStatus(const TxInfo* info) {
    return info->FrameType == FRAME_TYPE_MGMT && info->FrameSubtype != SUBTYPE_PROBE_REQ &&
           info->FrameSubtype != SUBTYPE_PROBE_RSP && info->FrameSubtype != SUBTYPE_BEACON;
}

// The OFDM rate code of an MCS index; 6 Mbit/s past the table.
inline uint32_t OfdmRateCode(uint32_t mcs) {
    static constexpr uint8_t kCodes[8] = {0x0B, 0x0F, 0x0A, 0x0E, 0x09, 0x0D, 0x08, 0x0C};
    return mcs < 8 ? kCodes[mcs] : 0x0B;
}

inline MacTableEntry* TxdPeer(const TxInfo* info) {
    if (info->Peer != nullptr) return info->Peer;
    return info->Port == nullptr ? nullptr : MlmeSyncMacTabMatchedWlanIdx(info->Port, info->WlanIndex);
}
