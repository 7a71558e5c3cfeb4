// Receive sections: how the receive path keeps MAC-table entries across a
// pass over received frames without holding the table's lock. A transmit
// drain pass and a transmit-done report hold their peers the same way.
//
// Entries live in the adapter's fixed pool and are reset and handed out
// again, so a pointer found by a lookup may name a different peer, or a
// reset one, by the time it is used. A pass over received frames therefore
// runs in a receive section (MacTabRxSection). Removing a peer takes the
// entry out of its port's list under the table's write lock (an entry reset
// in place goes back to its place afterwards), then waits for every section
// that began before to end (MacTabWaitForRxSections), and only then resets
// the entry or gives it back to the pool. A section costs two atomic
// operations per pass, not per frame; a pass ends in bounded time, so a
// removal never waits unboundedly. The sections of every adapter count
// together: a removal may wait for another adapter's pass as well, which
// costs it no more than one more pass.
//
// Within a section an entry found once stays the same peer, so the section
// also keeps the few peers it found last: a run of frames from one
// transmitter looks its peer up once.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Enough for an access point's busy clients: a pass over frames of a dozen
// clients in turn looks each up once, not once per frame.
inline constexpr uint32_t MAC_RX_KEPT_PEERS = 16;

// What the current thread's receive section holds. Trivial, so that reaching
// it costs a thread-pointer-relative load.
struct MacTabRxThreadState {
    // Sections open on the thread; only the outermost one counts.
    uint32_t Depth;
    // The counter the outermost section joined.
    uint32_t Slot;
    // The peers found in the section: the port whose list holds each, and
    // its WLAN index (read while the table's lock was held).
    struct Kept {
        PortContext* List;
        MacTableEntry* Peer;
        uint8_t WlanIndex;
    } Peers[MAC_RX_KEPT_PEERS];
    uint32_t PeerCount;
    uint32_t PeerNext;
    // Names the outermost section open on the thread (0: none yet). Its top
    // bits tell the thread, so no two sections anywhere share one: a packet
    // stamped with it in one pass is never taken for one of a later pass.
    uint64_t Serial;
};

extern constinit thread_local MacTabRxThreadState tMacTabRx;

// Brackets a pass (or a single frame) of the receive path. A section opened
// inside another on the same thread costs a thread-local increment; with
// enabled false the object does nothing.
class MacTabRxSection {
  public:
    explicit MacTabRxSection(AdapterContext* adapter, bool enabled = true) {
        if (!enabled || adapter == nullptr) return;
        active_ = true;
        if (tMacTabRx.Depth++ == 0) Enter();
    }
    ~MacTabRxSection() {
        if (active_ && --tMacTabRx.Depth == 0) Exit();
    }
    MacTabRxSection(const MacTabRxSection&) = delete;
    MacTabRxSection& operator=(const MacTabRxSection&) = delete;

  private:
    static void Enter();
    static void Exit();

    bool active_ = false;
};

inline bool MacTabInRxSection() {
    return tMacTabRx.Depth != 0;
}

// The section open on the thread, or 0 outside one.
inline uint64_t MacTabRxSectionSerial() {
    return tMacTabRx.Depth != 0 ? tMacTabRx.Serial : 0;
}

// Waits until every receive section that began before the call has ended.
// Called at PASSIVE_LEVEL without the table's lock, after the entries to be
// reset or freed went out of their lists. Inside a section of the caller's
// own it returns at once (that section could never end while it waits).
void MacTabWaitForRxSections(AdapterContext* adapter);

// Waits begun so far (removals are watched with it).
uint32_t MacTabRxEpoch();

// The peer with wlanIndex on the port's list: one the section keeps, else a
// lookup that the section then keeps.
MacTableEntry* MacTabRxPeerOfWlanIdx(PortContext* port, uint8_t wlanIndex);
// The same on whichever in-use port of the adapter holds it; *list is the
// port whose list does.
MacTableEntry* MacTabRxPeerOfWlanIdxAnyPort(AdapterContext* adapter, uint8_t wlanIndex,
                                            PortContext** list);
// The peer with the address on the port's list, the same way.
MacTableEntry* MacTabRxPeerOfAddress(PortContext* port, const uint8_t address[6]);
// The same two among the peers the section keeps only, null when it keeps
// none such (or outside a section): no table lock is taken, so a caller may
// hold a lock the table's must never be taken under.
MacTableEntry* MacTabRxKeptPeerOfWlanIdx(const PortContext* port, uint8_t wlanIndex);
MacTableEntry* MacTabRxKeptPeerOfAddress(const PortContext* port, const uint8_t address[6]);

// Called each time a receive section keeps a peer it looked up (tests watch
// the lookups and step in between them with it); null otherwise.
using MacTabRxPeerKeptFn = void (*)(AdapterContext* adapter, MacTableEntry* peer);
extern MacTabRxPeerKeptFn gMacTabRxPeerKept;

// What a removal does to the lists around its wait, all with the table's
// write lock held. Unlink: out of the port's list (port 0's default role-0
// entry stays, moved to the end; false then); datapathPeer is set when the
// entry was registered with the data path, which the caller tells once the
// lock is released. TakeOut: out of the list for a reset in place; *after is
// the entry before it (null at the head). PutBack: into the list behind
// after (at the head when after is null or no longer in the list). Free:
// back to the pool.
bool MlmeSyncUnlinkMacTabLocked(PortContext* port, MacTableEntry* entry, uint8_t* datapathPeer);
bool MlmeSyncTakeOutMacTabLocked(PortContext* port, MacTableEntry* entry, MacTableEntry** after);
void MlmeSyncPutBackMacTabLocked(PortContext* port, MacTableEntry* entry, MacTableEntry* after);
void MlmeSyncFreeMacTabEntryLocked(AdapterContext* adapter, MacTableEntry* entry);
