/*
 * Turns the firmware's network-list offload on before a sleep and off after the wake, and records
 * the frame that caused the wake. Both switches share one test of registry, OS and wake settings,
 * and Nlo.Active keeps them paired: the first acts only while it is zero, the second only while it
 * is not. The wake reason and packet change together under WowLock.
 */
#include "driver/Common/mlme/mlme_nlo.h"

#include <cstring>

#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint32_t kHeaderLength = 24;
// The OS's media-specific wake event of an offload discovery, as the power
// change summarises it.
constexpr uint32_t kWakeOnNloDiscovery = 0x100;

}  // namespace

void NloStateInit(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    adapter->Nlo = NloState{};
    // Has to follow the assignment above, which replaces the whole record, start word included.
    adapter->Nlo.StartWord = NLO_START_WORD_INIT;
    adapter->NloOn = 0;
}

bool NloOffloadWanted(const AdapterContext* adapter) {
    return adapter != nullptr && adapter->Registry.NLOEnable != 0 && adapter->NloOn != 0 &&
           adapter->WowArmed.load() != 0 && (adapter->WowWakeFeatures & kWakeOnNloDiscovery) != 0;
}

void NloSwitchForSleep(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || adapter->Nlo.Active != 0) return;
    if (!NloOffloadWanted(adapter)) return;
    // The list goes again first: a firmware downloaded since the OS set it
    // (after a sleep that took the chip's power) no longer holds it.
    ZqCmdConfigNLO(adapter, port, &adapter->Nlo.Request);
    // The last argument runs against intuition: 0 starts the offload, 1 stops it.
    const NTSTATUS status = ZqCmdEnableNLO(adapter, port, 0);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "network-list offload on for the sleep: 0x%08x",
             static_cast<uint32_t>(status));
}

void NloSwitchAfterWake(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || adapter->Nlo.Active == 0) return;
    // Wake on WLAN must still be armed here with its wake features intact; once they are cleared,
    // no stop command goes out.
    if (!NloOffloadWanted(adapter)) return;
    const NTSTATUS status = ZqCmdEnableNLO(adapter, port, 1);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "network-list offload off after the wake: 0x%08x",
             static_cast<uint32_t>(status));
}

void NloKeepWakeFrame(AdapterContext* adapter, std::span<const uint8_t> frame) {
    if (adapter == nullptr) return;
    NdisAcquireSpinLock(&adapter->WowLock);
    adapter->WowWakeReason = WOW_REASON_NLO_DISCOVERY;
    // Clears just the bytes the previous packet used, so it must come before the length is reset.
    std::memset(adapter->WowWakePacket, 0, adapter->WowWakePacketLength);
    adapter->WowWakePacketLength = 0;
    // The size test comes first because the unsigned subtraction would wrap for a short frame. A
    // 124-byte frame keeps 100 bytes; a 23-byte one leaves the packet empty, though the reason
    // stays set.
    if (frame.size() >= kHeaderLength && frame.size() - kHeaderLength < WOW_WAKE_PACKET_MAX) {
        const size_t body = frame.size() - kHeaderLength;
        std::memcpy(adapter->WowWakePacket, frame.data() + kHeaderLength, body);
        adapter->WowWakePacketLength = static_cast<uint32_t>(body);
    }
    NdisReleaseSpinLock(&adapter->WowLock);
}
