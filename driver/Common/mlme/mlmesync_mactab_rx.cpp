#include "driver/Common/mlme/mlmesync_mactab_rx.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"

constinit thread_local MacTabRxThreadState tMacTabRx = {};
MacTabRxPeerKeptFn gMacTabRxPeerKept = nullptr;

namespace {

// A section joins the counter the epoch's low bit names; a removal moves the
// epoch on and waits for the other counter to drain. Removals wait one at a
// time (busy), so that a counter drained once is not joined again before
// the removal waiting for it has seen it empty.
struct Rundown {
    alignas(64) std::atomic<uint32_t> epoch{0};
    alignas(64) std::atomic<uint32_t> active[2] = {};
    alignas(64) std::atomic<uint32_t> busy{0};
};

Rundown gRundown;

// Hands each thread that opens a section its own range of serials.
std::atomic<uint64_t> gSerialThreads{0};
constexpr uint32_t kSerialThreadShift = 40;

MacTableEntry* Kept(const MacTabRxThreadState& t, const PortContext* list, uint8_t wlanIndex) {
    for (uint32_t i = 0; i < t.PeerCount; ++i) {
        const MacTabRxThreadState::Kept& k = t.Peers[i];
        if (k.List == list && k.WlanIndex == wlanIndex) return k.Peer;
    }
    return nullptr;
}

void Keep(MacTabRxThreadState& t, PortContext* list, MacTableEntry* peer) {
    MacTabRxThreadState::Kept& k = t.Peers[t.PeerNext];
    k.List = list;
    k.Peer = peer;
    k.WlanIndex = peer->WlanIndex;
    t.PeerNext = (t.PeerNext + 1) % MAC_RX_KEPT_PEERS;
    if (t.PeerCount < MAC_RX_KEPT_PEERS) ++t.PeerCount;
    if (gMacTabRxPeerKept != nullptr) gMacTabRxPeerKept(list->Adapter, peer);
}

}  // namespace

void MacTabRxSection::Enter() {
    // The epoch is read again after joining its counter: a removal that moved
    // it on in between may already have seen the counter empty, so the section
    // joins the new one instead. Sequentially consistent on both sides: either
    // the removal sees this section counted, or this section sees the new
    // epoch and, with it, the entry already out of its list.
    for (;;) {
        const uint32_t epoch = gRundown.epoch.load(std::memory_order_seq_cst);
        gRundown.active[epoch & 1].fetch_add(1, std::memory_order_seq_cst);
        if (gRundown.epoch.load(std::memory_order_seq_cst) == epoch) {
            tMacTabRx.Slot = epoch & 1;
            break;
        }
        gRundown.active[epoch & 1].fetch_sub(1, std::memory_order_release);
    }
    tMacTabRx.PeerCount = 0;
    tMacTabRx.PeerNext = 0;
    if (tMacTabRx.Serial == 0) {
        tMacTabRx.Serial = (gSerialThreads.fetch_add(1, std::memory_order_relaxed) + 1)
                           << kSerialThreadShift;
    }
    ++tMacTabRx.Serial;
}

void MacTabRxSection::Exit() {
    tMacTabRx.PeerCount = 0;
    // Release: what the section read of its entries comes before the reset a
    // removal does once it sees the counter drop.
    gRundown.active[tMacTabRx.Slot].fetch_sub(1, std::memory_order_release);
}

void MacTabWaitForRxSections(AdapterContext* adapter) {
    (void)adapter;
    if (MacTabInRxSection()) {
        // Only a receive pass reaching a removal directly gets here; waiting
        // would wait for itself (or for a removal that waits for it).
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "MAC table entry removed inside a receive section");
        return;
    }
    uint32_t idle = 0;
    while (!gRundown.busy.compare_exchange_weak(idle, 1, std::memory_order_acquire)) {
        idle = 0;
        std::this_thread::yield();
    }
    const uint32_t old = gRundown.epoch.fetch_add(1, std::memory_order_seq_cst) & 1;
    // Sections end in bounded time: a pass handles the frames it counted at
    // its start.
    while (gRundown.active[old].load(std::memory_order_acquire) != 0) std::this_thread::yield();
    gRundown.busy.store(0, std::memory_order_release);
}

uint32_t MacTabRxEpoch() {
    return gRundown.epoch.load(std::memory_order_relaxed);
}

MacTableEntry* MacTabRxPeerOfWlanIdx(PortContext* port, uint8_t wlanIndex) {
    if (port == nullptr) return nullptr;
    MacTabRxThreadState& t = tMacTabRx;
    if (t.Depth == 0) return MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (MacTableEntry* kept = Kept(t, port, wlanIndex)) return kept;
    MacTableEntry* peer = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (peer != nullptr) Keep(t, port, peer);
    return peer;
}

MacTableEntry* MacTabRxPeerOfWlanIdxAnyPort(AdapterContext* adapter, uint8_t wlanIndex,
                                            PortContext** list) {
    if (adapter == nullptr) return nullptr;
    const MacTabRxThreadState& t = tMacTabRx;
    for (uint32_t i = 0; i < t.PeerCount; ++i) {
        const MacTabRxThreadState::Kept& k = t.Peers[i];
        if (k.WlanIndex == wlanIndex && k.List->Adapter == adapter) {
            if (list != nullptr) *list = k.List;
            return k.Peer;
        }
    }
    for (PortContext* candidate : adapter->Ports) {
        if (candidate == nullptr || candidate->InUse == 0) continue;
        MacTableEntry* peer = MacTabRxPeerOfWlanIdx(candidate, wlanIndex);
        if (peer != nullptr) {
            if (list != nullptr) *list = candidate;
            return peer;
        }
    }
    return nullptr;
}

namespace {
MacTableEntry* KeptWithAddress(const MacTabRxThreadState& t, const PortContext* list,
                               const uint8_t address[6]) {
    for (uint32_t i = 0; i < t.PeerCount; ++i) {
        const MacTabRxThreadState::Kept& k = t.Peers[i];
        if (k.List == list && std::memcmp(k.Peer->Addr, address, sizeof(k.Peer->Addr)) == 0) {
            return k.Peer;
        }
    }
    return nullptr;
}
}  // namespace

MacTableEntry* MacTabRxKeptPeerOfWlanIdx(const PortContext* port, uint8_t wlanIndex) {
    const MacTabRxThreadState& t = tMacTabRx;
    if (port == nullptr || t.Depth == 0) return nullptr;
    return Kept(t, port, wlanIndex);
}

MacTableEntry* MacTabRxKeptPeerOfAddress(const PortContext* port, const uint8_t address[6]) {
    const MacTabRxThreadState& t = tMacTabRx;
    if (port == nullptr || address == nullptr || t.Depth == 0) return nullptr;
    return KeptWithAddress(t, port, address);
}

MacTableEntry* MacTabRxPeerOfAddress(PortContext* port, const uint8_t address[6]) {
    if (port == nullptr || address == nullptr) return nullptr;
    MacTabRxThreadState& t = tMacTabRx;
    if (t.Depth == 0) return MlmeSyncMacTabMatchedBssid(port, address);
    if (MacTableEntry* kept = KeptWithAddress(t, port, address)) return kept;
    MacTableEntry* peer = MlmeSyncMacTabMatchedBssid(port, address);
    if (peer != nullptr) Keep(t, port, peer);
    return peer;
}
