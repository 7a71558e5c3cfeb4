/*
 * Asks the firmware for short channel grants ahead of use, and computes and writes the register
 * that pauses transmit rings. DoPreCal prefers the remembered channel and falls back to the fixed
 * list of DoStaticPreCal; both request through Visit and give back through ReleaseIfGranted, which
 * goes by the adapter's shared ChPrivilegeHeld. The pause half is split in two: one function reads
 * the register and returns a new value without writing it, the other writes what it is given.
 */
#include "driver/platform/ndiscommon/ndiscommonhif_mcc.h"

#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/rlm/rlm_types.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

constexpr uint8_t kPreCalRequestType = 2;
constexpr uint32_t kPreCalDurationArgument = 20;
constexpr uint32_t kChannelListOf6g = 0;
constexpr uint32_t kChannelListOf24And5g = 1;
constexpr uint8_t kStaticChannels[] = {44, 149, 153, 161};

NTSTATUS Visit(AdapterContext* adapter, PortContext* port, uint8_t channel, uint8_t band) {
    return ZqCmdChPrivilage(adapter, port, channel, band, CH_PRIVILEGE_REQUEST, kPreCalRequestType,
                            nullptr, nullptr, kPreCalDurationArgument, 0);
}

// Goes by the held mark, not by the status Visit returned, and the mark doesn't say who holds the
// channel. So a visit must not start while a link has a grant, or this would release that one.
void ReleaseIfGranted(AdapterContext* adapter, PortContext* port, uint8_t channel, uint8_t band) {
    if (adapter->ChPrivilegeHeld.load() != 1) return;
    ZqCmdChPrivilage(adapter, port, channel, band, CH_PRIVILEGE_RELEASE, kPreCalRequestType,
                     nullptr, nullptr, 0, 0);
}

// A link that waits for its channel keeps it: the connection holds the
// channel it asked for, or its deferred switch is pending.
bool LinkWaitsForChannel(const AdapterContext* adapter) {
    if (adapter->ChPrivilegeHeld.load() == 1) return true;
    for (const PortContext* port : adapter->Ports) {
        if (port != nullptr && port->MccSwitchDeferred.load() != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void DoPreCal(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    if (adapter->Registry.EnableWHQLConnectionEnhance == 0) return;
    if (LinkWaitsForChannel(adapter)) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "pre-calibration skipped: a link waits for its channel");
        return;
    }
    const uint8_t channel = adapter->Defaults.LastChannel;
    const uint8_t band = adapter->Defaults.LastBand;
    // Channel numbers repeat across bands, so the band picks the list the number is looked up in.
    const uint32_t mode = band == RLM_BAND_6G ? kChannelListOf6g : kChannelListOf24And5g;
    if (channel == 0 || !ChannelInListLookup(adapter, channel, mode)) {
        DoStaticPreCal(adapter, port);
        return;
    }
    // Set before the request goes out and left set here whatever the visit returns.
    if (band == RLM_BAND_6G) adapter->PreCal6g = 1;
    const NTSTATUS status = Visit(adapter, port, channel, band);
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "pre-calibration on channel %u band %u: 0x%08x", channel,
             band, static_cast<uint32_t>(status));
    ReleaseIfGranted(adapter, port, channel, band);
}

void DoStaticPreCal(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "static pre-calibration without adapter or port");
        return;
    }
    // Last channel requested, whether granted or not; 0 means none was allowed and nothing is
    // released. With only 44 and 153 allowed, both are requested and one release names 153.
    uint8_t last = 0;
    for (const uint8_t channel : kStaticChannels) {
        if (!ChannelInListLookup(adapter, channel, kChannelListOf24And5g)) continue;
        Visit(adapter, port, channel, RLM_BAND_5G);
        last = channel;
    }
    if (last != 0) ReleaseIfGranted(adapter, port, last, RLM_BAND_5G);
}

uint32_t MCCFetchTxRingPauseSettings(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) return 0;
    AdapterContext* adapter = port->Adapter;
    uint32_t value = 0;
    HW_IO_READ32(adapter, MCC_TX_RING_PAUSE_REG, &value);
    if (adapter->MccActive.load() == 0) {
        return value & ~(MCC_TX_RING_PAUSE_STA | MCC_TX_RING_PAUSE_P2P);
    }
    const uint32_t bit = port->PortType == PORT_TYPE_P2P_GO || port->PortType == PORT_TYPE_P2P_CLIENT
                             ? MCC_TX_RING_PAUSE_P2P
                             : MCC_TX_RING_PAUSE_STA;
    // Only this port's bit changes; the other ring's bit stays as read.
    return port->BssAbsent != 0 ? value | bit : value & ~bit;
}

// Replaces the whole register, so the value must already carry the bits to be kept.
void MCCCurrentTxRingModify(AdapterContext* adapter, uint32_t value) {
    if (adapter == nullptr) return;
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "transmit-ring pause 0x%08x", value);
    HW_IO_WRITE32(adapter, MCC_TX_RING_PAUSE_REG, value);
}
