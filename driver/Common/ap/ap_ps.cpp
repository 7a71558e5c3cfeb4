#include "driver/Common/ap/ap_ps.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/Common/ap/ap_beacon.h"
#include "driver/Common/ap/ap_disassoc.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/common.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/n6txrx_classify.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint32_t kAssociated = 2;
constexpr uint8_t kBeaconTemplateUpdate = 1;
constexpr uint8_t kMoreData = 0x20;
constexpr size_t kHeader = 24;
// The lock of a port that orders a client's doze and wake against the
// transmit path's buffering.
constexpr uint32_t kPsLock = 2;
// Group frames a port holds for the DTIM at most; one more is refused.
constexpr uint32_t kGroupQueueLimit = 32;
// The group queue's news for the control thread on ports that are no group
// owner; it has nothing to do for it.
constexpr uint32_t kInternalCmdGroupQueued = 0x10000013;
// The queue of EAPOL frames to a client that has no pairwise key yet.
constexpr uint8_t kKeyGateQueue = 3;
// Authentication algorithms from WPA on: a client's data waits for its own
// pairwise key.
constexpr uint32_t kAuthWpa = 3;
constexpr int64_t kTicksPerTu = 1024 * 10;  // 1,024 us in 100 ns units
constexpr uint16_t kDefaultBeaconTu = 100;
// How long after the DTIM beacon's time the held group frames leave: the
// host's clock reads the firmware's start a little late, never early.
constexpr uint32_t kAfterDtimMs = 2;

bool Group(const uint8_t* address) {
    return (address[0] & 0x01) != 0;
}

uint8_t PsOf(MacTableEntry* entry) {
    return std::atomic_ref<uint8_t>(entry->PsState).load(std::memory_order_acquire);
}

// Sets or clears a TIM bit; true when the bitmap changed.
bool SetTimBit(PortContext* port, uint32_t index, bool on) {
    if (index >= 64) return false;
    const uint32_t bit = 1u << (index % 32);
    std::atomic<uint32_t>& word = port->TimBitmap[index / 32];
    const uint32_t before = on ? word.fetch_or(bit) : word.fetch_and(~bit);
    return ((before & bit) != 0) != on;
}

void TimChanged(AdapterContext* adapter, PortContext* port) {
    if (port->TimChanged.exchange(1) == 0) {
        ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_AP_TIM_CHANGED, nullptr, 0);
    }
}

// Packets taken out of a queue, chained through their own queue link
// (the first member of a packet), in order.
struct Chain {
    TxDmaqPacket* head = nullptr;
    TxDmaqPacket* tail = nullptr;
    void Add(TxDmaqPacket* p) {
        p->Link.Flink = nullptr;
        if (tail != nullptr) {
            tail->Link.Flink = &p->Link;
        } else {
            head = p;
        }
        tail = p;
    }
    TxDmaqPacket* Take() {
        TxDmaqPacket* p = head;
        if (p != nullptr) {
            head = reinterpret_cast<TxDmaqPacket*>(p->Link.Flink);
            if (head == nullptr) tail = nullptr;
            p->Link.Flink = nullptr;
        }
        return p;
    }
};

// The transmit queues exist once the adapter's bus context does.
bool HasQueues(const AdapterContext* adapter) {
    return adapter != nullptr && adapter->HifPciContext != nullptr;
}

void Fail(AdapterContext* adapter, TxDmaqPacket* packet) {
    PlatformIndicateXmitPktToNdis(adapter, packet, STATUS_UNSUCCESSFUL);
}

bool HasGroupQueue(const PortContext* port) {
    return port->PortNumber < TX_BMC_PSQ_COUNT;
}

// Sends a chain of frames in order; all but the last carry More Data,
// which keeps the dozing clients awake for the rest.
void SendChain(AdapterContext* adapter, PortContext* port, Chain& chain) {
    bool any = false;
    for (TxDmaqPacket* p = chain.Take(); p != nullptr; p = chain.Take()) {
        if (chain.head != nullptr) p->Header[1] |= kMoreData;
        if (XmitApSendBuffered(adapter, p) != STATUS_SUCCESS) Fail(adapter, p);
        any = true;
    }
    if (any) XmitKickPortSendThread(port);
}

// Takes the port's held group frames out and clears the TIM's group bit;
// under the port's power-save lock.
bool TakeGroupFramesLocked(AdapterContext* adapter, PortContext* port, Chain* out) {
    for (TxDmaqPacket* p = TxBmcPsqDequeue(adapter, port->PortNumber); p != nullptr;
         p = TxBmcPsqDequeue(adapter, port->PortNumber)) {
        out->Add(p);
    }
    return SetTimBit(port, 0, false);
}

void ArmDtimRelease(AdapterContext*, PortContext* port) {
    const uint32_t ms = ApMsToNextDtim(port, os::Clock::SystemTime());
    if (!PlatformArmTimer(port, &port->ApDtimTimer, ms)) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "port %u: no DTIM timer for its group frames",
                 port->PortNumber);
    }
}

}  // namespace

ApXmitVerdict ApXmitClassify(AdapterContext* adapter, PortContext* port, TxDmaqPacket* packet) {
    if (adapter == nullptr || port == nullptr || packet == nullptr || packet->Header == nullptr ||
        packet->MappedLength < kHeader) {
        return ApXmitVerdict::Refuse;
    }
    if (port->GoStarted.load() == 0 && port->ApStarted.load() == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "XmitApSendPacket: no BSS on port %u",
                 port->PortNumber);
        return ApXmitVerdict::Refuse;
    }
    const uint8_t* h = packet->Header;
    const uint8_t* destination = (h[1] & 0x01) != 0 ? h + 16 : h + 4;
    uint32_t assocState = 0;
    uint8_t wlanIndex = 0;
    MacTableEntry* peer =
        APSearchDestEntry(adapter, port, destination, &assocState, &wlanIndex, nullptr, nullptr);
    if (peer != nullptr && adapter->Registry.P2PAgeout != 0 &&
        std::atomic_ref<uint8_t>(peer->AgeoutCount).load() >= adapter->Registry.P2PAgeout) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "XmitApSendPacket: client idle");
        return ApXmitVerdict::Refuse;
    }
    const bool group = Group(h + 4);
    if ((peer == nullptr || assocState != kAssociated) && !Group(destination)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "XmitApSendPacket: no associated client");
        return ApXmitVerdict::Refuse;
    }
    packet->WlanIndex = wlanIndex;
    // A client sends under its own index: the entry just found is the one.
    MacTableEntry* entry = peer != nullptr && peer->WlanIndex == wlanIndex
                               ? peer
                               : MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (entry == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "XmitApSendPacket: no entry %u", wlanIndex);
        return ApXmitVerdict::Refuse;
    }
    // Group frames go at once unless a client dozes: then they wait for
    // the DTIM beacon, whose TIM says they come.
    if (group) {
        if (port->ApGroupBuffering.load() == 0 || !HasGroupQueue(port)) return ApXmitVerdict::Send;
        NdisAcquireSpinLock(&port->DataLocks[kPsLock]);
        if (port->ApGroupBuffering.load() == 0) {
            NdisReleaseSpinLock(&port->DataLocks[kPsLock]);
            return ApXmitVerdict::Send;
        }
        const uint32_t held = TxBmcPsqStat(adapter, port->PortNumber);
        if (held >= kGroupQueueLimit) {
            NdisReleaseSpinLock(&port->DataLocks[kPsLock]);
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "XmitApSendPacket: %u group frames wait", held);
            return ApXmitVerdict::Refuse;
        }
        TxBmcPsqEnqueue(adapter, packet, port->PortNumber);
        const bool changed = SetTimBit(port, 0, true);
        NdisReleaseSpinLock(&port->DataLocks[kPsLock]);
        if (held == 0) ArmDtimRelease(adapter, port);
        if (changed) TimChanged(adapter, port);
        if (port->PortType != PORT_TYPE_P2P_GO) {
            ZQEnqueueInternalCmd(adapter, port, kInternalCmdGroupQueued, nullptr, 0);
        }
        return ApXmitVerdict::Buffered;
    }
    // Key gate, per client: until its pairwise key is in the device, only
    // the handshake's EAPOL frames go to it (on the voice queue); anything
    // else would leave in the clear.
    if (port->Cipher.AuthAlgorithm >= kAuthWpa && entry->Ba.PairwiseKeyInstalled != 1) {
        uint8_t eapolType = 0;
        if (!N6XmitCheckEAPFrame(adapter, packet, &eapolType)) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "XmitApSendPacket: client %u has no key yet",
                     wlanIndex);
            return ApXmitVerdict::Refuse;
        }
        packet->QueueIndex = kKeyGateQueue;
    }
    if (wlanIndex >= TX_UC_PSQ_COUNT) return ApXmitVerdict::Send;
    NdisAcquireSpinLock(&port->DataLocks[kPsLock]);
    if (entry->AssocState != kAssociated || PsOf(entry) != 1) {
        NdisReleaseSpinLock(&port->DataLocks[kPsLock]);
        return ApXmitVerdict::Send;
    }
    TxUcPsqEnqueue(adapter, packet, wlanIndex);
    const bool changed = SetTimBit(port, wlanIndex, true);
    NdisReleaseSpinLock(&port->DataLocks[kPsLock]);
    if (changed) TimChanged(adapter, port);
    return ApXmitVerdict::Buffered;
}

uint8_t APPsIndicate(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                     uint8_t wlanIndex, uint64_t, uint8_t psBit) {
    if (adapter == nullptr || port == nullptr || address == nullptr ||
        wlanIndex >= MAX_LEN_OF_MAC_TABLE) {
        return 0;
    }
    MacTableEntry* entry = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (entry == nullptr) return 0;
    if (std::memcmp(entry->Addr, address, 6) != 0) return PsOf(entry);
    const uint8_t now = psBit != 0 ? 1 : 0;
    // Frames that waited go out in order, after the client said it woke.
    Chain release;
    Chain group;
    uint32_t count = 0;
    bool timChanged = false;
    NdisAcquireSpinLock(&port->DataLocks[kPsLock]);
    const uint8_t before = PsOf(entry);
    if (before != now) {
        std::atomic_ref<uint8_t>(entry->PsState).store(now, std::memory_order_release);
        if (now == 1) {
            port->DozingClients.fetch_add(1);
            port->ApGroupBuffering.store(1);
        } else {
            if (port->DozingClients.load() != 0) port->DozingClients.fetch_sub(1);
            for (TxDmaqPacket* p = TxUcPsqDequeue(adapter, wlanIndex); p != nullptr;
                 p = TxUcPsqDequeue(adapter, wlanIndex)) {
                release.Add(p);
                ++count;
            }
            timChanged |= SetTimBit(port, wlanIndex, false);
            // Nobody dozes any more: held group frames need not wait.
            if (port->DozingClients.load() == 0) {
                port->ApGroupBuffering.store(0);
                if (HasGroupQueue(port)) timChanged |= TakeGroupFramesLocked(adapter, port, &group);
            }
        }
    }
    NdisReleaseSpinLock(&port->DataLocks[kPsLock]);
    if (before != now) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "client %u %s, %u frames waited", wlanIndex,
                 now != 0 ? "dozes" : "wakes", count);
    }
    for (TxDmaqPacket* p = release.Take(); p != nullptr; p = release.Take()) {
        if (XmitApSendBuffered(adapter, p) != STATUS_SUCCESS) Fail(adapter, p);
    }
    // The port's send thread takes them to the ring.
    if (count != 0) XmitKickPortSendThread(port);
    SendChain(adapter, port, group);
    if (timChanged) TimChanged(adapter, port);
    return before;
}

void ApDataHandleRxPsPoll(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                          uint16_t aid, uint8_t) {
    if (adapter == nullptr || port == nullptr || address == nullptr) return;
    DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "PS-Poll, association id %u", aid);
    MacTableEntry* entry = MacTableLookup(adapter, port, address);
    if (entry == nullptr || entry->AssocState != kAssociated || entry->TxWlanIndex != aid ||
        aid >= TX_UC_PSQ_COUNT) {
        return;
    }
    NdisAcquireSpinLock(&port->DataLocks[kPsLock]);
    TxDmaqPacket* packet = TxUcPsqDequeue(adapter, aid);
    // Whether more wait: the next one is looked at and put back at the
    // head (the rest taken out and put back behind it, in order).
    TxDmaqPacket* next = TxUcPsqDequeue(adapter, aid);
    const bool more = next != nullptr;
    if (more) {
        Chain rest;
        for (TxDmaqPacket* p = TxUcPsqDequeue(adapter, aid); p != nullptr;
             p = TxUcPsqDequeue(adapter, aid)) {
            rest.Add(p);
        }
        TxUcPsqEnqueue(adapter, next, aid);
        for (TxDmaqPacket* p = rest.Take(); p != nullptr; p = rest.Take()) {
            TxUcPsqEnqueue(adapter, p, aid);
        }
    }
    const bool changed = !more && SetTimBit(port, aid, false);
    NdisReleaseSpinLock(&port->DataLocks[kPsLock]);
    if (packet == nullptr) return;
    // More Data tells the client to poll again.
    if (more) packet->Header[1] |= kMoreData;
    if (XmitApSendBuffered(adapter, packet) != STATUS_SUCCESS) Fail(adapter, packet);
    XmitKickPortSendThread(port);
    if (changed) TimChanged(adapter, port);
}

void ApPsForget(AdapterContext* adapter, PortContext* port, MacTableEntry* entry) {
    if (adapter == nullptr || port == nullptr || entry == nullptr) return;
    bool changed = false;
    Chain group;
    NdisAcquireSpinLock(&port->DataLocks[kPsLock]);
    if (PsOf(entry) == 1) {
        std::atomic_ref<uint8_t>(entry->PsState).store(0, std::memory_order_release);
        if (port->DozingClients.load() != 0) port->DozingClients.fetch_sub(1);
        // The last dozing client left: group frames go at once from now
        // on, so the held ones go first, or newer frames would overtake
        // them while they wait for a DTIM nobody needs.
        if (port->DozingClients.load() == 0) {
            port->ApGroupBuffering.store(0);
            if (HasQueues(adapter) && HasGroupQueue(port)) {
                changed |= TakeGroupFramesLocked(adapter, port, &group);
            }
        }
    }
    changed |= SetTimBit(port, entry->WlanIndex, false);
    NdisReleaseSpinLock(&port->DataLocks[kPsLock]);
    APCleanUcPsqByAddr(adapter, entry->WlanIndex, entry->Addr);
    SendChain(adapter, port, group);
    if (changed) TimChanged(adapter, port);
}

void APCleanBmcPsq(AdapterContext* adapter, uint32_t portSlot) {
    if (adapter == nullptr || portSlot >= TX_BMC_PSQ_COUNT) return;
    for (TxDmaqPacket* p = TxBmcPsqDequeue(adapter, portSlot); p != nullptr;
         p = TxBmcPsqDequeue(adapter, portSlot)) {
        Fail(adapter, p);
    }
}

void APCleanUcPsq(AdapterContext* adapter, uint32_t stationIndex) {
    if (!HasQueues(adapter) || stationIndex >= TX_UC_PSQ_COUNT) return;
    for (TxDmaqPacket* p = TxUcPsqDequeue(adapter, stationIndex); p != nullptr;
         p = TxUcPsqDequeue(adapter, stationIndex)) {
        Fail(adapter, p);
    }
}

void APCleanUcPsqByAddr(AdapterContext* adapter, uint32_t stationIndex, const uint8_t address[6]) {
    if (!HasQueues(adapter) || address == nullptr || stationIndex >= TX_UC_PSQ_COUNT) return;
    for (TxDmaqPacket* p = TxUcPsqDequeueByAddr(adapter, stationIndex, address); p != nullptr;
         p = TxUcPsqDequeueByAddr(adapter, stationIndex, address)) {
        Fail(adapter, p);
    }
}

void APCleanUcPsqByPort(AdapterContext* adapter, uint32_t stationIndex, PortContext* port) {
    if (!HasQueues(adapter) || port == nullptr || stationIndex >= TX_UC_PSQ_COUNT) return;
    for (TxDmaqPacket* p = TxUcPsqDequeueByPort(adapter, stationIndex, port); p != nullptr;
         p = TxUcPsqDequeueByPort(adapter, stationIndex, port)) {
        Fail(adapter, p);
    }
}

void ApUpdateTim(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    port->TimChanged.store(0);
    if (port->BeaconEnabled == 0 || (port->GoStarted.load() == 0 && port->ApStarted.load() == 0)) {
        return;
    }
    if (!MgntPktSendBeacon(adapter, port)) return;
    if (ZqCmdUpdateBeacon(adapter, port, port->BeaconFrame, port->BeaconLength,
                          port->BeaconTimOffset, kBeaconTemplateUpdate) != STATUS_SUCCESS) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "beacon with the new TIM not taken");
    }
    // A stop that came meanwhile has emptied the template before this one
    // went: empty it again, so that no beacon outlives the BSS.
    if (port->GoStarted.load() == 0 && port->ApStarted.load() == 0) {
        ZqCmdUpdateBeacon(adapter, port, nullptr, 0, 0, kBeaconTemplateUpdate);
    }
}

void ApBeaconingStarted(PortContext* port) {
    if (port == nullptr) return;
    const uint32_t at = port->BeaconTimOffset + 2u;
    const uint8_t period = std::max<uint8_t>(port->DtimPeriod, 1);
    uint8_t count = 0;
    if (port->BeaconTimOffset != 0 && at + 1 < port->BeaconLength && at < AP_BEACON_MAX) {
        count = port->BeaconFrame[at];
    }
    port->ApFirstDtimCount = count < period ? count : 0;
    port->ApBeaconStartTime = os::Clock::SystemTime();
}

uint32_t ApMsToNextDtim(const PortContext* port, int64_t now) {
    if (port == nullptr || port->ApBeaconStartTime == 0) return kAfterDtimMs;
    // The interval the template carries (a group owner's defaults to 100 TU).
    const int64_t interval =
        kTicksPerTu * (port->BeaconInterval != 0 ? port->BeaconInterval : kDefaultBeaconTu);
    const int64_t period = interval * std::max<uint8_t>(port->DtimPeriod, 1);
    int64_t next = port->ApBeaconStartTime + interval * port->ApFirstDtimCount;
    if (next < now) next += (now - next + period - 1) / period * period;
    const int64_t ticks = next - now;
    return static_cast<uint32_t>((ticks + 9'999) / 10'000) + kAfterDtimMs;
}

void ApReleaseGroupFrames(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || !HasGroupQueue(port)) return;
    Chain group;
    NdisAcquireSpinLock(&port->DataLocks[kPsLock]);
    const bool changed = TakeGroupFramesLocked(adapter, port, &group);
    NdisReleaseSpinLock(&port->DataLocks[kPsLock]);
    SendChain(adapter, port, group);
    if (changed) TimChanged(adapter, port);
}

void ApDtimTimerCallback(void*, PortContext* owner, PlatformTimer*, void*) {
    if (owner == nullptr || owner->Adapter == nullptr) return;
    ApReleaseGroupFrames(owner->Adapter, owner);
}
