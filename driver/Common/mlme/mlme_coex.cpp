/*
 * Watches the station's traffic on 2.4 GHz and adapts the coexistence settings to it, through a
 * traffic mode for the adapter and registry values for the Bluetooth side. CoexPeriodic1s drives
 * both monitors; they count calls as seconds, so they depend on being run once per second. Each
 * keeps its own previous rates in the adapter, because most rate decisions need two samples in a
 * row. CoexTputModeMonitor only records a mode and marks it changed, and CoexPeriodic1s sends it
 * on. The advertising monitor compares wanted values with the last ones it tried to write and
 * writes only on a difference.
 */
#include "driver/Common/mlme/mlme_coex.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "os/kernel/registry.h"

namespace {

constexpr uint32_t kTrafficModeItem = 0xD0000000;
constexpr uint32_t kColumns = 5;  // legacy, HT 20, HT 40, VHT 20, VHT 40
enum Column : uint32_t { kLegacy = 0, kHt20 = 1, kHt40 = 2, kVht20 = 3, kVht40 = 4 };
constexpr uint32_t kModeRegister = 0x820E3114;
constexpr uint32_t kModeRegisterTx = 0x040A0403;
constexpr uint32_t kModeRegisterRx = 0x040A0703;
constexpr uint32_t kLegacyRxMbps = 2;
// Packets between two calls; the comparison is strict, so 30 is still quiet and 31 is busy.
constexpr uint64_t kBusyPackets = 30;
// Access points whose 20 MHz HT links take their mode at once.
constexpr uint8_t kKnownAps[][6] = {
    {0x6C, 0xE8, 0x73, 0xFD, 0x0F, 0xC0},
    {0x5C, 0x63, 0xBF, 0x1F, 0xAF, 0x8C},
    {0x38, 0x83, 0x45, 0x10, 0x7E, 0x38},
    {0x8C, 0x21, 0x0A, 0x15, 0xCF, 0x80},
};
// The Bluetooth intervals of the adapter: A, B, idle, page scan short, long.
enum BtSetting : uint32_t { kAdvA = 0, kAdvB = 1, kAdvIdle = 2, kPageShort = 3, kPageLong = 4 };

// The enum value is the array index, so the enum's order must follow the layout of
// BtPageScanThresholds.
uint32_t Bt(const AdapterContext* adapter, BtSetting which) {
    return adapter->BtPageScanThresholds[which];
}

bool AssociatedOn24(const PortContext* port) {
    return port != nullptr && (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0 &&
           port->Band == BAND_24G && port->Channel <= 14;
}

// Capped before narrowing: 4294967296 becomes 4294967295, where a bare cast would give 0 and look
// like an idle link.
uint32_t TxMbps(const AdapterContext* adapter) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(adapter->Throughput.TxMbps.load(std::memory_order_relaxed), UINT32_MAX));
}
uint32_t RxMbps(const AdapterContext* adapter) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(adapter->Throughput.RxMbps.load(std::memory_order_relaxed), UINT32_MAX));
}

// A running total of both directions, not a rate; the caller subtracts the previous total. A path
// whose context is absent adds nothing.
uint64_t PacketCount(const AdapterContext* adapter) {
    uint64_t n = 0;
    if (adapter->TxPathContext != nullptr) {
        n += adapter->TxPathContext->TxFrames.load(std::memory_order_relaxed);
    }
    if (adapter->RxPathContext != nullptr) {
        n += adapter->RxPathContext->FramesHandedOver.load(std::memory_order_relaxed);
    }
    return n;
}

// Raises the change flag even if the mode is the same as before. CoexPeriodic1s clears it after
// sending.
void SetMode(PortContext* port, uint8_t mode) {
    port->TrafficMode = mode;
    port->TrafficModeChanged = 1;
}

// VHT is tested first, so a link with both VHT and HT marked uses the VHT column.
Column PhyColumn(const AdapterContext* adapter, const PortContext* port) {
    const bool wide = port->LinkExtChannel != 0;
    if (adapter->TargetBssCaps.VhtInUse != 0) return wide ? kVht40 : kVht20;
    if (adapter->TargetBssCaps.HtPresent != 0) return wide ? kHt40 : kHt20;
    return kLegacy;
}

bool KnownAp(const uint8_t* bssid) {
    return std::any_of(std::begin(kKnownAps), std::end(kKnownAps),
                       [&](const uint8_t(&ap)[6]) { return std::memcmp(ap, bssid, 6) == 0; });
}

// Writes two DWORD values into the Bluetooth side's key. The key is opened
// with set-value access only: nothing else is done with it.
NTSTATUS WriteBtValues(const char16_t* firstName, uint32_t first, const char16_t* secondName,
                       uint32_t second) {
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_SET_VALUE, kBtFilterParameters);
    if (status != STATUS_SUCCESS) return status;
    status = ZwSetValueKey(key, firstName, REG_DWORD, &first, sizeof(first));
    if (status == STATUS_SUCCESS) {
        status = ZwSetValueKey(key, secondName, REG_DWORD, &second, sizeof(second));
    }
    ZwClose(key);
    return status;
}

}  // namespace

// Returns the current receive rate in Mbps, or 0 for a null adapter. Mode 1 is chosen for transmit
// load, mode 2 for receive load and 0 for neither. A mode in force is not re-evaluated; it must
// first fall back to 0 through idleness or loss of the 2.4 GHz link before the other can be
// chosen.
uint32_t CoexTputModeMonitor(AdapterContext* adapter) {
    if (adapter == nullptr) return 0;
    PortContext* port = GetPortByType(adapter, PORT_TYPE_STATION);
    const uint32_t tx = TxMbps(adapter);
    const uint32_t rx = RxMbps(adapter);
    if (port == nullptr) return rx;
    if (!AssociatedOn24(port)) {
        if (port->TrafficMode != 0) SetMode(port, 0);
        return rx;
    }
    const DriverDefaultSettings& d = adapter->Defaults;
    if (port->TrafficMode != 0) {
        // A mode in force ends after enough idle seconds.
        if (tx < d.IdleThreshold && rx < d.IdleThreshold) {
            // The limit must be exceeded: with IdleThresholdCont at 5, the sixth idle call in a
            // row ends the mode. One call with either direction at or above the threshold starts
            // the count again.
            if (++adapter->CoexIdleSeconds > adapter->Registry.IdleThresholdCont) SetMode(port, 0);
        } else {
            adapter->CoexIdleSeconds = 0;
        }
    } else {
        // The thresholds of the link's PHY and quality.
        adapter->CoexIdleSeconds = 0;
        const Column column = PhyColumn(adapter, port);
        // Clamped to the signed 8-bit range first; an average of -200 would otherwise wrap to 56
        // and pass for a strong signal.
        const uint8_t quality = MlmeInfoGetLinkQuality(
            adapter, static_cast<int8_t>(std::clamp<int16_t>(port->RssiAvg[0], -128, 127)));
        const uint32_t row = quality > d.HSignal ? 0 : quality > d.MSignal ? 1 : 2;
        // Three quality rows, best first, of five columns each. Medium quality on HT 40 gives 1 *
        // 5 + 2 = 7. Element 0 of the cell is the transmit limit, element 1 the receive limit.
        const uint16_t* threshold = d.RateClassThreshold[row * kColumns + column];
        if (column == kHt20 && KnownAp(port->CurrentBssid)) {
            // No threshold applies here; the previous call's rates alone decide, and a tie gives
            // mode 2. Previous rates of 20 transmit and 5 receive give mode 1.
            const uint8_t mode = adapter->CoexPrevRxMbps < adapter->CoexPrevTxMbps ? 1 : 2;
            SetMode(port, mode);
            if (adapter->PciDeviceId == 0x3A41 || adapter->PciDeviceId == 0x3A51) {
                HW_IO_WRITE32(adapter, kModeRegister, mode == 1 ? kModeRegisterTx : kModeRegisterRx);
            }
        } else if (adapter->CoexPrevTxMbps > threshold[0] && tx > threshold[0]) {
            SetMode(port, 1);
        } else if (adapter->CoexPrevRxMbps > threshold[1] && rx > threshold[1]) {
            // The legacy fallback is the exception to the two-sample rule: one receive sample of
            // at least 2 Mbps is enough, provided CoexGModeRate is set.
            SetMode(port, 2);
        } else if (column == kLegacy && rx >= kLegacyRxMbps && adapter->Registry.CoexGModeRate != 0) {
            SetMode(port, 2);
        }
    }
    // Stored only after the decisions above, which need the older values.
    adapter->CoexPrevTxMbps = tx;
    adapter->CoexPrevRxMbps = rx;
    return rx;
}

void CoexDynamicAdvPageScanStatMonitor(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PortContext* port = GetPortByType(adapter, PORT_TYPE_STATION);
    const uint32_t tx = TxMbps(adapter);
    const uint32_t rx = RxMbps(adapter);
    const uint64_t packets = PacketCount(adapter);
    const uint64_t n = packets - adapter->CoexPrevPacketCount;
    adapter->CoexPrevPacketCount = packets;
    const DriverDefaultSettings& d = adapter->Defaults;
    const uint32_t idleLimit = adapter->Registry.IdleThresholdCont;
    // These are references into the adapter, so assignments below persist to the next call and are
    // what the write step at the end compares.
    uint32_t& advSwitch = adapter->BtAdvSwitch;
    uint32_t& interval = adapter->BtAdvInterval;
    uint32_t& idle = adapter->CoexAdvIdleSeconds;
    const uint32_t prevTx = adapter->CoexAdvPrevTxMbps;
    const uint32_t prevRx = adapter->CoexAdvPrevRxMbps;
    // The same direction must be above the limit in both samples. With a limit of 20, transmit
    // going from 25 to 5 while receive goes from 5 to 30 does not count.
    auto both = [&](uint32_t limit) {
        return (prevTx > limit && tx > limit) || (prevRx > limit && rx > limit);
    };
    if (AssociatedOn24(port)) {
        // The rate-based variant. From off, high load selects interval A and moderate load B; B
        // can rise to A, but A does not drop to B directly, only to off after the idle limit.
        if (adapter->Registry.DynAdvV2En == 0) {
            if (advSwitch == 1) {
                if (tx < d.IdleThreshold && rx < d.IdleThreshold) {
                    if (++idle > idleLimit) {
                        advSwitch = 0;
                        interval = Bt(adapter, kAdvIdle);
                    }
                } else {
                    if (interval == Bt(adapter, kAdvB) && both(d.DynAdvHighThres)) {
                        advSwitch = 1;
                        interval = Bt(adapter, kAdvA);
                    }
                    idle = 0;
                }
            } else {
                idle = 0;
                if (both(d.DynAdvHighThres)) {
                    advSwitch = 1;
                    interval = Bt(adapter, kAdvA);
                } else if (both(d.DynAdvLowThres)) {
                    advSwitch = 1;
                    interval = Bt(adapter, kAdvB);
                }
            }
            adapter->BtPageScanInterval = Bt(adapter, kPageShort);
            adapter->BtPageScanType = 1;
        } else if (advSwitch == 1) {
            // The packet-based variant. Traffic moves B to A at once, while the way back waits
            // until the quiet calls exceed the idle limit. The switch itself stays on for as long
            // as the link is associated on 2.4 GHz.
            if (n > kBusyPackets) {
                if (interval == Bt(adapter, kAdvB)) {
                    interval = Bt(adapter, kAdvA);
                    adapter->BtPageScanInterval = Bt(adapter, kPageShort);
                    adapter->BtPageScanType = 0;
                }
                idle = 0;
            } else if (++idle > idleLimit) {
                interval = Bt(adapter, kAdvB);
                adapter->BtPageScanInterval = Bt(adapter, kPageLong);
                adapter->BtPageScanType = 1;
            }
        } else {
            // First call after association: the switch goes on and the current packet count alone
            // picks the starting pair of intervals.
            idle = 0;
            advSwitch = 1;
            const bool busy = n > kBusyPackets;
            interval = Bt(adapter, busy ? kAdvA : kAdvB);
            adapter->BtPageScanInterval = Bt(adapter, busy ? kPageShort : kPageLong);
            adapter->BtPageScanType = busy ? 0 : 1;
        }
    } else if (port == nullptr || (port->PortFlags.load() & PORT_FLAG_AP_ASSOC_ACCEPTED) == 0) {
        advSwitch = 0;
        interval = Bt(adapter, kAdvIdle);
        adapter->BtPageScanInterval = Bt(adapter, kPageShort);
        adapter->BtPageScanType = 1;
        idle = 0;
    }
    // Written once per change; a failed write is not tried again until
    // the settings change again.
    if (advSwitch != adapter->BtAdvSwitchWritten || interval != adapter->BtAdvIntervalWritten) {
        const NTSTATUS status = CoexSetBtDynamicAdv(adapter, advSwitch, interval);
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "Bluetooth advertising not written: 0x%08x",
                     static_cast<uint32_t>(status));
        }
        adapter->BtAdvSwitchWritten = advSwitch;
        adapter->BtAdvIntervalWritten = interval;
    }
    // Compared apart from the advertising pair, so a change in one pair does not rewrite the
    // other.
    if (adapter->BtPageScanInterval != adapter->BtPageScanIntervalWritten ||
        adapter->BtPageScanType != adapter->BtPageScanTypeWritten) {
        const NTSTATUS status =
            CoexSetBtDynamicPageScan(adapter, adapter->BtPageScanInterval, adapter->BtPageScanType);
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "Bluetooth page scan not written: 0x%08x",
                     static_cast<uint32_t>(status));
        }
        adapter->BtPageScanIntervalWritten = adapter->BtPageScanInterval;
        adapter->BtPageScanTypeWritten = adapter->BtPageScanType;
    }
    // A separate pair from CoexPrevTxMbps and CoexPrevRxMbps, since each monitor can be switched
    // off without the other.
    adapter->CoexAdvPrevTxMbps = tx;
    adapter->CoexAdvPrevRxMbps = rx;
}

NTSTATUS CoexSetBtDynamicAdv(AdapterContext* adapter, uint32_t advSwitch, uint32_t interval) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "Bluetooth advertising: switch %u, interval %u", advSwitch,
             interval);
    return WriteBtValues(u"switch", advSwitch, u"adv_interval", interval);
}

// Returns the registry status unchanged; the values are written as given, with no range check.
NTSTATUS CoexSetBtDynamicPageScan(AdapterContext* adapter, uint32_t interval, uint32_t type) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "Bluetooth page scan: interval %u, type %u", interval, type);
    return WriteBtValues(u"pagescan_interval", interval, u"pagescan_type", type);
}

// The two monitors have independent registry switches. Freezing the throughput mode stops both the
// decision and the sending, so a change still marked at that point stays pending.
void CoexPeriodic1s(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    if (adapter->Registry.DynamicAdvEn != 0) CoexDynamicAdvPageScanStatMonitor(adapter);
    if (adapter->Registry.HLegacy11g == 0 || adapter->CoexTputModeFrozen != 0) return;
    CoexTputModeMonitor(adapter);
    PortContext* port = GetPortByType(adapter, PORT_TYPE_STATION);
    if (port == nullptr || port->TrafficModeChanged == 0) return;
    // Runs after the monitor, so a mode chosen in this call goes out in the same call. The status
    // is only logged and the flag is cleared regardless, so the command is not repeated until
    // SetMode runs again.
    const NTSTATUS status = ZqCmdSwDbgCtrl(adapter, kTrafficModeItem, port->TrafficMode);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "traffic mode %u: 0x%08x", port->TrafficMode,
             static_cast<uint32_t>(status));
    port->TrafficModeChanged = 0;
}
