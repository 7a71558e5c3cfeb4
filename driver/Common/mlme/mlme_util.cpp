// Frame and table utilities the MLME machines share.
#include <atomic>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/crypto/random.h"

namespace {
// Feedback mask of the shift register in NextRandomByte. Its bit 31 is set, so a step that shifts
// out a 1 leaves a state other than 0.
constexpr uint32_t kRandomTaps = 0xC000002B;
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint32_t kMaxSsidLength = 32;
constexpr uint8_t kTimMinLength = 4;
}  // namespace

// Works in two passes: the first adds up the lengths, the second copies. A frame that does not fit
// is refused before a byte of the buffer is written. The return value 0 means failure, but a list
// with no bytes in it gives 0 as well.
uint32_t BuildFrameFromPieces(std::span<uint8_t> buffer, uint32_t* totalLength,
                              std::initializer_list<FramePiece> pieces) {
    uint64_t total = 0;
    for (const FramePiece& piece : pieces) {
        // A null pointer with a length poisons the sum with UINT64_MAX, which no buffer can hold.
        // The next line then stops adding, since one more length would wrap the sum to a small
        // value that passes the size check.
        if (piece.Length != 0 && piece.Data == nullptr) total = UINT64_MAX;
        if (total != UINT64_MAX) total += piece.Length;
    }
    if (total > buffer.size()) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "BuildFrameFromPieces: frame does not fit %zu bytes",
                 buffer.size());
        if (totalLength != nullptr) *totalLength = 0;
        return 0;
    }
    size_t offset = 0;
    for (const FramePiece& piece : pieces) {
        if (piece.Length == 0) continue;
        std::memcpy(buffer.data() + offset, piece.Data, piece.Length);
        offset += piece.Length;
    }
    if (totalLength != nullptr) *totalLength = static_cast<uint32_t>(offset);
    return static_cast<uint32_t>(offset);
}

// The type bits stay 0, which is a management frame. Subtype 8 with toDs 0 gives the bytes 80 00,
// with toDs 1 the bytes 80 01. Duration, sequence control and the address of a null pointer stay
// zero for the caller to fill.
void FillMgmtMacHeader(AdapterContext*, PortContext* port,
                       std::span<uint8_t, MGMT_HEADER_LENGTH> header, uint8_t subtype, uint8_t toDs,
                       const uint8_t addr1[6], const uint8_t addr3[6]) {
    std::memset(header.data(), 0, header.size());
    const uint16_t fc = static_cast<uint16_t>(((subtype & 0xF) << 4) | ((toDs & 1) << 8));
    header[0] = static_cast<uint8_t>(fc);
    header[1] = static_cast<uint8_t>(fc >> 8);
    if (addr1 != nullptr) std::memcpy(&header[4], addr1, 6);
    if (port != nullptr) std::memcpy(&header[10], port->MacAddress, 6);
    if (addr3 != nullptr) std::memcpy(&header[16], addr3, 6);
}

// State 0 means "not seeded yet" to NextRandomByte, so a seed of 0 is stored as 1.
void SetRandomSeed(AdapterContext* adapter, uint32_t seed) {
    adapter->RandomState.store(seed != 0 ? seed : 1);
}

// Steps a 32-bit shift register eight times and collects the bits shifted out, first bit highest.
// The state alone determines the sequence: seed 1 gives 0xD3 as its first byte each time.
uint8_t NextRandomByte(AdapterContext* adapter) {
    uint32_t state = adapter->RandomState.load();
    if (state == 0) state = static_cast<uint32_t>(os::Clock::SystemTime());
    if (state == 0) state = 1;  // the register would stay at 0 for good
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
        const uint32_t bit = state & 1;
        state >>= 1;
        if (bit != 0) state ^= kRandomTaps;
        out = static_cast<uint8_t>((out << 1) | bit);
    }
    adapter->RandomState.store(state);
    return out;
}

bool MlmeSecureRandomBytes(std::span<uint8_t> out) {
    return os::RandomBytes(out);
}

// Returns false only for a malformed element. An AID outside the partial bitmap is a normal
// answer: true with ownBit 0. Outputs are zeroed first, and null ones are pointed at a scratch
// byte.
bool ParseTimElement(std::span<const uint8_t> element, uint16_t aid, uint8_t* length,
                     uint8_t* groupTraffic, uint8_t* dtimCount, uint8_t* dtimPeriod,
                     uint8_t* ownBit) {
    uint8_t scratch = 0;
    uint8_t* outs[] = {length, groupTraffic, dtimCount, dtimPeriod, ownBit};
    for (uint8_t*& out : outs) {
        if (out == nullptr) out = &scratch;
        *out = 0;
    }
    if (element.size() < 2) return false;
    const uint8_t len = element[1];
    // Four bytes are the least: DTIM count, DTIM period, bitmap control and one bitmap byte.
    if (len < kTimMinLength || element.size() < 2u + len) return false;
    *outs[0] = len;
    *outs[2] = element[2];
    *outs[3] = element[3];
    // Bit 0 announces group traffic, and it is passed on only in a beacon whose DTIM count is 0.
    const uint8_t control = element[4];
    *outs[1] = (element[2] == 0 && (control & 0x01) != 0) ? 1 : 0;
    const int32_t offset = control & 0xFE;  // N1, in bytes of the virtual bitmap
    const int32_t bitmapBytes = len - 3;    // N2 - N1 + 1
    // The mask drops the two top bits of the AID. AID 37 is bit 5 of bitmap byte 4; with control
    // 0x02 the bitmap starts at byte 2, so the bit is read from element[7].
    const int32_t byte = (aid & 0x3FFF) / 8;
    if (byte < offset || byte >= offset + bitmapBytes) return true;
    *outs[4] = ((element[5 + (byte - offset)] >> (aid % 8)) & 1) != 0 ? 1 : 0;
    return true;
}

// An empty SSID is valid, even with a null pointer. Control characters below 0x20 are refused,
// while bytes from 0x7F up pass.
bool MlmeValidateSsid(const uint8_t* ssid, uint32_t length) {
    if (length > kMaxSsidLength) return false;
    if (length != 0 && ssid == nullptr) return false;
    for (uint32_t i = 0; i < length; ++i) {
        if (ssid[i] < 0x20) return false;
    }
    return true;
}

void TriEventTableSetEntry(AdapterContext*, PortContext* port, TriEventTable* table,
                           const uint8_t addr[6], uint16_t frameControl, uint8_t update,
                           uint8_t value, uint16_t kind) {
    if (table == nullptr) return;
    if (update != 0) {
        if ((frameControl & kFcProtected) != 0 && port != nullptr) {
            table->ExtraWord = port->ObssScanParmWord;
        }
        return;
    }
    // Kind and value alone make a duplicate, so the address of the first reporter stays.
    for (const TriEventEntry& e : table->Entries) {
        if (e.Valid == 1 && e.Kind == kind && e.Value == value) return;
    }
    if (table->Count >= TRI_EVENT_TABLE_SIZE) return;
    TriEventEntry& e = table->Entries[table->Count];
    e.Valid = 1;
    if (addr != nullptr) std::memcpy(e.Addr, addr, sizeof(e.Addr));
    e.Value = value;
    e.Kind = kind;
    table->Count++;
}

void TriEventTableReset(AdapterContext*, PortContext* port) {
    if (port == nullptr) return;
    // The duplicate search looks at the whole array and not only at the first Count entries, so
    // each Valid mark has to go as well.
    for (TriEventEntry& e : port->TriEvents.Entries) e.Valid = 0;
    port->TriEvents.Count = 0;
    port->TriEvents.ExtraWord = 0;
}

void MlmeResetGCTxPendingPktCount(AdapterContext* adapter) {
    PortContext* client = GetPortByType(adapter, PORT_TYPE_P2P_CLIENT);
    if (client == nullptr) return;
    LOCK_STATE_EX state{};
    NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
    for (MacTableEntry* e = client->MacTabHead; e != nullptr; e = e->Next) {
        // The table lock keeps the list in place, but the send and report paths change the counter
        // without it, hence the atomic store.
        std::atomic_ref<uint32_t>(e->TxPendingCount).store(0, std::memory_order_relaxed);
    }
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
}

bool MlmeDumpTXPendingPktbyWcid(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->Ports[0] == nullptr || adapter->Ports[2] == nullptr) {
        return false;
    }
    PortContext* port2 = adapter->Ports[2];
    bool pending = false;
    LOCK_STATE_EX state{};
    NdisAcquireRWLockRead(&adapter->MacTabLock, &state);
    for (MacTableEntry* e = port2->MacTabHead; e != nullptr; e = e->Next) {
        const uint32_t frames =
            std::atomic_ref<uint32_t>(e->TxPendingCount).load(std::memory_order_relaxed);
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "wlan %u: %u frames pending", e->WlanIndex, frames);
        // The loop goes on after the first hit so that each peer is traced.
        if (frames != 0) pending = true;
    }
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    return pending;
}
