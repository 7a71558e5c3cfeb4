/*
 * Takes the OS's scan request from arrival to answer. A chain of gates first decides whether the
 * radio may scan; a request that passes has its channels gathered in adapter->ScanReq and the rest
 * written into a DOT11_SCAN_REQUEST_V2 buffer, and both serve the MlmeScanRequest call. Each step
 * leaves its verdict in one Outcome, and the switch at the end of the handler turns that into
 * completions, restored flags and the returned status. The pending flag and the owed completion
 * are shared with a scan that may already run, so they are saved before they are overwritten. The
 * small band and scan type mappings are exported for other code.
 */
#include "driver/platform/wdi/ndiswdi_scan.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_data.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "os/bytes.h"
#include "os/kernel/clock.h"

namespace {

using os::wdi::WdiScanParameters;

constexpr uint8_t kSubStateApOpMode = 4;
// SystemTime counts in units of 100 ns, so one second is 10,000,000 of them.
constexpr uint64_t kOneSecond = 10'000'000;
constexpr uint32_t kUnicastCipherProtected = 3;
// Roam candidates are merged only while at least five entries of the channel list are still free.
constexpr uint32_t kBtmRoomNeeded = SCAN_CHANNEL_MAX - 4;

// A set presence bit alone is not enough: a null pointer or a zero count also counts as absent, so
// callers may read element 0 without a further check.
bool HasArray(const WdiScanParameters* p, uint32_t bit, const os::wdi::TlvArray& a) {
    return (p->Presence & bit) != 0 && a.Elements != nullptr && a.Count != 0;
}

// Band 5 of the OS is band 3 here, the value the 6 GHz entries are appended with. An unknown band
// falls back to 1 rather than failing, so a caller cannot tell it from a real 1.
uint32_t WdiBandRule(uint32_t wdiBand) {
    switch (wdiBand) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 5:
            return 3;
        default:
            return 1;
    }
}

bool HwTestChip(uint16_t id) { return id == 0x3A42 || id == 0x3A52 || id == 0x3A43; }

bool Is6GhzChip(uint16_t id) {
    return id == 0x3A41 || id == 0x3A51 || id == 0x3A42 || id == 0x3A52 || id == 0x3A43;
}

bool RoamTrigger(uint32_t trigger) {
    return trigger == WDI_SCAN_TRIGGER_ROAM || trigger == WDI_SCAN_TRIGGER_ROAM_2;
}

// Gives 0 when the message header cannot be read; the request is still handled, under transaction
// id 0.
uint32_t TransactionIdOf(const NDIS_OID_REQUEST* request) {
    WdiMessageHeader header;
    return WdiRequestMessage(request, &header, nullptr, nullptr) ? header.TransactionId : 0;
}

void SetBytesRead(NDIS_OID_REQUEST* request) {
    request->Method.BytesRead = request->Method.InputBufferLength;
}

// A full list drops the channel silently. This check is what keeps ChannelCount within the array
// for callers that don't test the room themselves, such as the 6 GHz and SSID table loops.
void AppendChannel(ScanReqParams& scan, uint32_t band, uint8_t channel) {
    if (scan.ChannelCount >= SCAN_CHANNEL_MAX) return;
    scan.Channels[scan.ChannelCount].Band = band;
    scan.Channels[scan.ChannelCount].Channel = channel;
    scan.ChannelCount++;
}

// Replaces whatever was gathered before. The band follows from the number alone: 14 gives band 1,
// 36 gives band 2, and band 3 cannot be chosen this way.
void SingleChannel(ScanReqParams& scan, uint8_t channel) {
    scan.ChannelCount = 0;
    AppendChannel(scan, channel > 14 ? 2 : 1, channel);
    scan.ChannelKind = SCAN_CHANNEL_LISTED;
}

// Immediate answers the OS with a scan status now, Accepted leaves the answer to the scan that was
// started, WithoutCompletion only returns a status, and AlongsideRunningScan answers this request
// while leaving the running scan's bookkeeping as it was.
enum class Ending { Immediate, Accepted, WithoutCompletion, AlongsideRunningScan };

// Status is what the handler returns; for Immediate it is also the status indicated to the OS.
struct Outcome {
    Ending How;
    NDIS_STATUS Status;
};

// Port 0 is connected and the Wi-Fi Direct device listens on a channel
// other than port 0's: the radio shares its time between the two already,
// and a scan would take it from both.
bool P2pListenElsewhere(AdapterContext* adapter) {
    const PortContext* station = adapter->Ports[0];
    if (!MlmeCntlPortConnected(station)) return false;
    const PortContext* device = GetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
    return device != nullptr && device->P2pListenWanted == 1 &&
           device->ListenChannel != station->Channel;
}

// Port 0 is connected and the first Wi-Fi Direct client is connected to a
// group owner whose key is not installed yet: its handshake goes first.
bool P2pClientKeyPending(AdapterContext* adapter) {
    if (!MlmeCntlPortConnected(adapter->Ports[0])) return false;
    PortContext* client = GetP2pPort(adapter, 0);
    if (!MlmeCntlPortConnected(client)) return false;
    const MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(client, WLAN_ROLE_P2P_CLIENT);
    return peer != nullptr && peer->KeyValid != 1;
}

// The gates of the table, in order; nullopt-like Accepted means none held.
Outcome Gates(AdapterContext* adapter, PortContext* port) {
    // The first gate that holds wins, so the order decides the status: a port without a type is
    // refused before its mode is looked at, and the radio and running-scan gates are reached only
    // by port 0.
    if (port->PortType == PORT_TYPE_NONE) return {Ending::Immediate, NDIS_STATUS_INVALID_OID};
    if (port->PortSubState == kSubStateApOpMode) {
        return {Ending::Immediate, STATUS_INSUFFICIENT_RESOURCES};
    }
    if (port->CurrentOpMode == OP_MODE_MONITOR) {
        return {Ending::Immediate, STATUS_NDIS_DOT11_MEDIA_IN_USE};
    }
    // Scans on other ports are answered as successful without using the radio.
    if (port->PortNumber != 0) return {Ending::Immediate, STATUS_SUCCESS};
    const uint32_t flags = adapter->AdapterFlags.load();
    if ((flags & AF_RADIO_OFF) != 0) {
        return {Ending::Immediate, STATUS_NDIS_DOT11_POWER_STATE_INVALID};
    }
    // The field is a plain byte, so atomic_ref is used to read it atomically.
    if (std::atomic_ref<uint8_t>(adapter->PrivateScanActive).load() != 0) {
        return {Ending::Immediate, STATUS_SUCCESS};
    }
    // In sniffer mode no scan runs and old results are dropped. If the lock can't be taken,
    // ScanTab keeps its entries, but the repository table is reset all the same.
    if (adapter->SnifferModeOn != 0) {
        if (MlmeRepositLock(adapter)) {
            BssTableInit(&adapter->ScanTab);
            MlmeRepositUnlock(adapter);
        }
        MlmeRepositTableReset(adapter);
        return {Ending::Immediate, STATUS_SUCCESS};
    }
    if (HwTestChip(adapter->PciDeviceId) && adapter->Registry.HwedTestModeEn != 0 &&
        adapter->HwTestEventTime != 0) {
        return {Ending::Immediate, STATUS_SUCCESS};
    }
    // Tested after the refusals above, so a radio that is off or a monitor port gets its own
    // status even while a scan runs, and before the Wi-Fi Direct gates, which matter only for
    // starting a new scan.
    if ((flags & AF_SCAN_RUNNING) != 0) return {Ending::AlongsideRunningScan, STATUS_SUCCESS};
    if (!P2PIsScanAllowed(adapter, port)) return {Ending::Immediate, STATUS_SUCCESS};
    if (P2pListenElsewhere(adapter)) return {Ending::Immediate, STATUS_SUCCESS};
    if (P2pClientKeyPending(adapter)) return {Ending::Immediate, STATUS_SUCCESS};
    return {Ending::Accepted, STATUS_SUCCESS};
}

// The gates that depend on why the OS scans; true when the scan is skipped.
bool TriggerSkips(AdapterContext* adapter, PortContext* port, uint32_t trigger) {
    const uint32_t n = port->PortNumber;
    const uint64_t now = static_cast<uint64_t>(os::Clock::SystemTime());
    // Example: with BckScanInterval 10 the interval is 100,000,000 units; a scan that ended 4 s
    // ago gives a difference of 40,000,000 and the new one is skipped. The subtraction is
    // unsigned, so if the clock was set back behind the last scan the difference wraps to a huge
    // value and the scan runs.
    if (trigger == WDI_SCAN_TRIGGER_BACKGROUND && IsAnyPortLowLatencyMode(adapter)) {
        const uint64_t interval = uint64_t{adapter->Registry.BckScanInterval} * kOneSecond;
        if (now - adapter->LastScanDoneTime[n] < interval) return true;
    }
    // Roam scans are exempt, since they look for another access point and must not wait for this
    // link's key.
    if (trigger != WDI_SCAN_TRIGGER_ROAM && trigger != WDI_SCAN_TRIGGER_ROAM_2 &&
        port->PortSubState == 0 && adapter->HostFipsMode[n] == 0 && MlmeCntlPortConnected(port) &&
        port->Cipher.UnicastCipher >= kUnicastCipherProtected) {
        // A protected link whose key is not installed yet: a scan now would
        // take the radio away from the handshake.
        const MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
        if (peer != nullptr && peer->KeyValid == 0) return true;
    }
    // While the BTM channel list is valid, only a roam scan may pass, and only if the list names a
    // channel; a 0 in the first slot means it is empty.
    if (adapter->BtmChannelsValid == 1 && !(RoamTrigger(trigger) && adapter->BtmChannels[0] != 0)) {
        return true;
    }
    return false;
}

// Fills adapter->ScanReq from several sources, and later ones may extend or replace earlier ones:
// the OS's channels, its 6 GHz entries, the roam candidates, and last the two forced
// single-channel settings. It must run before MlmeSyncBuildChannelListForScan and MlmeScanRequest,
// which the handler calls after it.
void BuildChannelList(AdapterContext* adapter, PortContext* port, const WdiScanParameters* p,
                      uint32_t trigger) {
    ScanReqParams& scan = adapter->ScanReq;
    scan.ChannelCount = 0;
    scan.ScanReason = trigger;
    if (HasArray(p, os::wdi::WDI_SCAN_BAND_CHANNEL_PRESENT, p->BandChannels)) {
        const auto* entries = static_cast<const os::wdi::WdiBandChannel*>(p->BandChannels.Elements);
        for (uint32_t i = 0; i < p->BandChannels.Count; ++i) {
            const os::wdi::TlvArray& list = entries[i].Channels;
            // One band entry without a list doesn't end the walk; the remaining bands are still
            // read.
            if (list.Elements == nullptr) continue;
            const auto* values = static_cast<const uint32_t*>(list.Elements);
            for (uint32_t c = 0; c < list.Count && scan.ChannelCount < SCAN_CHANNEL_MAX; ++c) {
                AppendChannel(scan, WdiBandRule(entries[i].BandId),
                              static_cast<uint8_t>(values[c] & 0xFF));
                scan.ChannelKind = SCAN_CHANNEL_LISTED;
            }
        }
    }
    if (NdisWdiScan6GhzAllowed(adapter)) {
        // The BSSID slots outlive a request, so they are emptied first; otherwise addresses from
        // an earlier scan would be taken for neighbours of this one.
        scan.BssidCount = 0;
        std::memset(scan.BssidChannel, 0, sizeof(scan.BssidChannel));
        std::memset(scan.BssidSsidIndex, SCAN_BSSID_NO_SSID_INDEX, sizeof(scan.BssidSsidIndex));
        if (HasArray(p, os::wdi::WDI_SCAN_6GHZ_PRESENT, p->Band6GhzChannels)) {
            const auto* entries =
                static_cast<const os::wdi::WdiScan6GhzEntry*>(p->Band6GhzChannels.Elements);
            // Capped at the BSSID slots, so entries of the OS beyond that number are ignored.
            const uint32_t count = std::min<uint32_t>(p->Band6GhzChannels.Count, SCAN_BSSID_SLOTS);
            for (uint32_t i = 0; i < count; ++i) {
                AppendChannel(scan, 3, entries[i].ChannelNumber);
                // The address is stored even when AppendChannel found the channel list full, so
                // BssidCount and the number of band 3 channels can differ.
                if (scan.BssidCount < SCAN_BSSID_SLOTS) {
                    std::memcpy(scan.Bssid[scan.BssidCount], entries[i].Bssid, 6);
                    scan.BssidChannel[scan.BssidCount] = entries[i].ChannelNumber;
                    scan.BssidCount++;
                }
                // Replaces SCAN_CHANNEL_LISTED even if channels from the OS's ordinary list were
                // added before.
                scan.ChannelKind = SCAN_CHANNEL_NEIGHBOUR;
            }
        }
    }
    const uint32_t n = port->PortNumber;
    if (RoamTrigger(trigger) && adapter->RoamingNeeded[n] != 0) adapter->RoamingScanCount[n]++;
    if (RoamTrigger(trigger)) {
        // When the list is already too full for the BTM channels, control goes on to the SSID
        // table branch instead, provided SsidCLNum is set.
        if (adapter->BtmChannelsValid == 1 && adapter->BtmChannels[0] != 0 &&
            scan.ChannelCount < kBtmRoomNeeded) {
            for (uint32_t i = 0; i < BTM_CHANNEL_SLOTS && adapter->BtmChannels[i] != 0; ++i) {
                // Band and channel are compared together because numbers repeat across bands:
                // channel 1 of band 1 doesn't stand for channel 1 of band 3.
                bool listed = false;
                for (uint32_t k = 0; k < scan.ChannelCount; ++k) {
                    listed |= scan.Channels[k].Channel == adapter->BtmChannels[i] &&
                              scan.Channels[k].Band == adapter->BtmBands[i];
                }
                if (!listed) AppendChannel(scan, adapter->BtmBands[i], adapter->BtmChannels[i]);
                scan.ChannelKind = SCAN_CHANNEL_LISTED;
            }
        } else if (adapter->Registry.SsidCLNum != 0) {
            MlmeUpdatePreferSsidTab(adapter, 0);
            // The result goes to a separate array because the call reads scan.Channels as its
            // input, and the list may be replaced only after the checks below.
            ScanChannel work[SCAN_CHANNEL_MAX] = {};
            const uint32_t found =
                std::min<uint32_t>(MlmeGetSsidChnlListForScan(
                                       adapter, port,
                                       std::span<const ScanChannel>(scan.Channels, scan.ChannelCount),
                                       std::span<ScanChannel>(work, SCAN_CHANNEL_MAX)),
                                   SCAN_CHANNEL_MAX);
            // This narrows the list to the current channel, which also makes ChannelCount 1 and so
            // meets the second half of the next condition: a usable table result then replaces
            // this single channel.
            if (adapter->RoamAfterL05 == 1 && MlmeCntlPortConnected(port)) {
                scan.ChannelCount = 0;
                AppendChannel(scan, port->Band, port->Channel);
                scan.ChannelKind = SCAN_CHANNEL_LISTED;
            }
            const uint32_t limit = std::min<uint32_t>(adapter->Registry.SsidCLNum, SCAN_CHANNEL_MAX);
            // The table replaces the list only if it found something but fewer than the limit.
            // With SsidCLNum 5, three channels found replace the list, while five or none leave it
            // as it is.
            if (found != 0 && found < limit &&
                (adapter->RoamIndicated == 1 || scan.ChannelCount != 0)) {
                scan.ChannelCount = 0;
                for (uint32_t i = 0; i < found; ++i) AppendChannel(scan, work[i].Band, work[i].Channel);
                scan.ChannelKind = SCAN_CHANNEL_LISTED;
            }
        }
    }
    // Overrides everything gathered so far. With the filter on but its channel 0, the list is
    // emptied.
    if (adapter->ScanFilterChannelOn == 1) {
        if (adapter->ScanFilterChannel != 0) {
            SingleChannel(scan, adapter->ScanFilterChannel);
        } else {
            scan.ChannelCount = 0;
        }
    }
    // Applied last, so it wins over the scan filter when both are set.
    if (adapter->LegacyP2pScanChannelOn == 1 && adapter->LegacyScanChannel != 0) {
        SingleChannel(scan, adapter->LegacyScanChannel);
    }
}

// Writes the fixed part in field order: 4 + 6 + 2 + 4 + 4 + 4 + 4 + 20 + 4 + 4 = 56 bytes, which
// is DOT11_SCAN_REQUEST_V2_HEADER. Adding or reordering a write shifts every field after it. The
// buffer must be zeroed and of the exact size, because the SSID slots are taken as subspans
// without a further check.
bool FillScanRequest(std::span<uint8_t> buffer, const WdiScanParameters* p, uint32_t ssidCount,
                     bool hasSsids, std::span<const uint8_t> ies) {
    os::ByteWriter w(buffer);
    w.U32(DOT11_BSS_TYPE_ANY);
    w.Bytes(std::span<const uint8_t>(p->Bssid, 6));
    w.Zeros(2);
    w.U32(GetWdiDot11ScanType(p->ScanMode.ScanType));
    w.Zeros(4);  // restricted scan
    w.U32(0);    // SSIDs at the start of the buffer
    w.U32(ssidCount);
    w.Zeros(20);  // request ids and PHY types
    // The elements follow the SSID slots, and the offset counts from the end of the fixed part:
    // two SSIDs give 72.
    w.U32(DOT11_SSID_SIZE * ssidCount);
    w.U32(static_cast<uint32_t>(ies.size()));
    // Without SSIDs the single slot stays zero, which is an SSID of length 0, the wildcard.
    if (hasSsids) {
        const auto* ssids = static_cast<const os::wdi::WdiScanSsid*>(p->SsidList.Elements);
        uint32_t slot = 0;
        for (uint32_t i = 0; i < p->SsidList.Count; ++i) {
            // Later SSIDs move up, but the count in the header stays: lengths 4, 0, 5 fill slots 0
            // and 1 and leave slot 2 as a zero-length SSID.
            if (ssids[i].Length == 0) continue;  // an entry without data is skipped
            if (ssids[i].Length > SCAN_SSID_MAX) return false;
            // The writer sees only its own slot of 36 bytes, so it cannot reach the next SSID or
            // the elements.
            os::ByteWriter s(buffer.subspan(DOT11_SCAN_REQUEST_V2_HEADER + DOT11_SSID_SIZE * slot,
                                            DOT11_SSID_SIZE));
            s.U32(ssids[i].Length);
            s.Bytes(std::span<const uint8_t>(ssids[i].Bytes, ssids[i].Length));
            slot++;
        }
    }
    os::ByteWriter e(buffer.subspan(DOT11_SCAN_REQUEST_V2_HEADER + DOT11_SSID_SIZE * ssidCount));
    e.Bytes(ies);
    return w.Ok() && e.Ok();
}

}  // namespace

// Computed in 64 bits so that a large element count cannot wrap; the handler refuses results above
// UINT32_MAX. Two SSIDs and 30 element bytes give 56 + 72 + 30 = 158, and a request with neither
// gives 92, because one SSID slot is always reserved. Null gives 0.
uint64_t NdisWdiDot11ScanRequestSize(const WdiScanParameters* p) {
    if (p == nullptr) return 0;
    const bool hasSsids = HasArray(p, os::wdi::WDI_SCAN_SSID_LIST_PRESENT, p->SsidList);
    const bool hasIes = HasArray(p, os::wdi::WDI_SCAN_VENDOR_IE_PRESENT, p->VendorIes);
    return uint64_t{DOT11_SCAN_REQUEST_V2_HEADER} +
           uint64_t{DOT11_SSID_SIZE} * (hasSsids ? p->SsidList.Count : 1) +
           (hasIes ? p->VendorIes.Count : 0);
}

// Recomputes the size and insists on an exact match, which is what lets the writing code take its
// slots unchecked.
NDIS_STATUS NdisWdiFillDot11ScanRequest(std::span<uint8_t> buffer, const WdiScanParameters* p) {
    if (p == nullptr || buffer.size() != NdisWdiDot11ScanRequestSize(p)) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Skipped SSID slots and the bytes behind short SSIDs are never written, so they would
    // otherwise carry old pool contents.
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    const bool hasSsids = HasArray(p, os::wdi::WDI_SCAN_SSID_LIST_PRESENT, p->SsidList);
    const bool hasIes = HasArray(p, os::wdi::WDI_SCAN_VENDOR_IE_PRESENT, p->VendorIes);
    std::span<const uint8_t> ies;
    if (hasIes) {
        ies = std::span<const uint8_t>(static_cast<const uint8_t*>(p->VendorIes.Elements),
                                       p->VendorIes.Count);
    }
    // Must follow the same rule as the size calculation, or the elements would not end at the end
    // of the buffer.
    const uint32_t ssidCount = hasSsids ? p->SsidList.Count : 1;
    return FillScanRequest(buffer, p, ssidCount, hasSsids, ies) ? STATUS_SUCCESS
                                                                : NDIS_STATUS_INVALID_LENGTH;
}

uint32_t WdiBandToInternal(AdapterContext*, uint32_t wdiBand) { return WdiBandRule(wdiBand); }

// The inverse of WdiBandRule for bands 1 to 3; anything else becomes 1.
uint32_t InternalBandToWdi(AdapterContext*, uint32_t band) {
    switch (band) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
            return 5;
        default:
            return 1;
    }
}

// Values outside 1 to 3 are not refused; they become a forced scan.
uint32_t GetWdiDot11ScanType(uint32_t wdiScanType) {
    switch (wdiScanType) {
        case 1:
            return DOT11_SCAN_TYPE_ACTIVE;
        case 2:
            return DOT11_SCAN_TYPE_PASSIVE;
        case 3:
            return DOT11_SCAN_TYPE_AUTO;
        default:
            return DOT11_SCAN_TYPE_FORCED;
    }
}

// All conditions must hold together: chip, firmware and the lowest bit of Config_6G. On NDIS
// versions up to 0x00060055 Win10dis6G must also be 0, while higher versions ignore that setting.
bool NdisWdiScan6GhzAllowed(const AdapterContext* adapter) {
    return Is6GhzChip(adapter->PciDeviceId) && adapter->FwCap5GhzDisabled == 0 &&
           (adapter->Registry.Config_6G & 0x1) != 0 && adapter->FwCap6Ghz != 0 &&
           (AdapterNdisVersion(adapter) > 0x00060055 || adapter->Registry.Win10dis6G == 0);
}

NDIS_STATUS NdisWdiSetOidDot11ScanRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                          const WdiScanParameters* p) {
    if (adapter == nullptr || request == nullptr) return STATUS_UNSUCCESSFUL;
    // Both values are read before they are overwritten below, so that a request which starts no
    // scan can put back what a running scan still needs.
    const bool pendingBefore = (adapter->AdapterFlags.load() & AF_OS_SCAN_PENDING) != 0;
    const uint8_t owedBefore = adapter->ScanCompletionOwed.load();
    SetAdapterFlagLocked(adapter, AF_OS_SCAN_PENDING, __func__);
    adapter->ScanCompletionOwed = 1;
    adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_SCAN] = 0;
    const uint32_t transactionId = TransactionIdOf(request);

    uint8_t* buffer = nullptr;
    uint32_t bufferSize = 0;
    // The preset outcome covers a request whose port isn't found. The endings that use port in the
    // switch can arise only once it was found, so it is not null there.
    Outcome outcome{Ending::WithoutCompletion, STATUS_UNSUCCESSFUL};
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port != nullptr) outcome = Gates(adapter, port);

    // Missing parameters matter only now: a gate that already answered the request didn't need
    // them.
    if (outcome.How == Ending::Accepted && p == nullptr) {
        outcome = {Ending::WithoutCompletion, NDIS_STATUS_INVALID_DATA};
    }
    const uint32_t trigger = p != nullptr ? p->ScanMode.ScanTrigger : 0;
    if (outcome.How == Ending::Accepted && TriggerSkips(adapter, port, trigger)) {
        outcome = {Ending::Immediate, STATUS_SUCCESS};
    }
    if (outcome.How == Ending::Accepted) {
        adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_SCAN] = 0;
        // Both bits must be set before throughput may suppress the scan.
        const uint32_t linkUp = PORT_FLAG_CONNECTED | 0x80;
        if ((port->PortFlags.load() & linkUp) == linkUp &&
            MlmeIgnoreScanByThroughput(adapter, port, trigger)) {
            adapter->ScanCompletionOwed = 1;
            outcome = {Ending::Immediate, STATUS_SUCCESS};
        }
    }
    if (outcome.How == Ending::Accepted) {
        BuildChannelList(adapter, port, p, trigger);
        const bool hasSsids = HasArray(p, os::wdi::WDI_SCAN_SSID_LIST_PRESENT, p->SsidList);
        const bool hasIes = HasArray(p, os::wdi::WDI_SCAN_VENDOR_IE_PRESENT, p->VendorIes);
        const uint64_t size = NdisWdiDot11ScanRequestSize(p);
        // A roam scan for given SSIDs that ended up without channels is answered at once while a
        // reassociation is requested; this comes before the allocation, so nothing has to be
        // undone.
        if (hasSsids && adapter->ReassociateRequested == 1 &&
            trigger == WDI_SCAN_TRIGGER_ROAM && adapter->ScanReq.ChannelCount == 0) {
            outcome = {Ending::Immediate, STATUS_SUCCESS};
        } else if (size > UINT32_MAX ||
                   ALLOC_MEM(adapter, &buffer, static_cast<uint32_t>(size),
                             SCAN_REQUEST_POOL_TAG) != STATUS_SUCCESS) {
            buffer = nullptr;
            outcome = {Ending::WithoutCompletion, STATUS_UNSUCCESSFUL};
        } else {
            bufferSize = static_cast<uint32_t>(size);
            // The OS's element bytes are patched in place before the copy.
            if (hasIes && adapter->Registry.WpsQtTestEnable != 0) {
                MlmeProbeRspSanityWpsQtTest(std::span<uint8_t>(
                    static_cast<uint8_t*>(p->VendorIes.Elements), p->VendorIes.Count));
            }
            NDIS_STATUS status = NdisWdiFillDot11ScanRequest(
                std::span<uint8_t>(buffer, bufferSize), p);
            if (status == STATUS_SUCCESS) {
                // The channel list has to be ready and PrivateScanDone cleared before the request
                // goes out, since the scan may progress as soon as it is handed over.
                MlmeSyncBuildChannelListForScan(adapter);
                ScanTblApNumInit(adapter);
                adapter->PrivateScanDone = 0;
                status = MlmeScanRequest(adapter, port, buffer, bufferSize, transactionId,
                                         &request->Method.BytesRead,
                                         &request->Method.BytesNeeded);
            }
            // A request the driver cannot take (too many SSIDs, more probe
            // elements than the command carries, an SSID too long) ends its
            // task now: left pending, nothing would ever complete it, and
            // the adapter would take no other task.
            if (status == STATUS_NOT_SUPPORTED || status == NDIS_STATUS_INVALID_LENGTH) {
                outcome = {Ending::Immediate, status};
            } else if (status == STATUS_SUCCESS ||
                       (status == NDIS_STATUS_REQUEST_ABORTED &&
                        adapter->WdiConfig.AbortTaskImprovement != 0)) {
                // An aborted request counts as accepted when AbortTaskImprovement is on: no
                // completion is sent here and the pending flag stays set.
                outcome = {Ending::Accepted, status};
            } else {
                outcome = {Ending::WithoutCompletion, status};
            }
        }
    }

    switch (outcome.How) {
        case Ending::Accepted:
            SetBytesRead(request);
            break;
        case Ending::Immediate:
            // The sent mark is cleared before the status is indicated. On success the pending flag
            // isn't cleared here; only a failure clears it at this point.
            adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_SCAN] = 0;
            PlatformIndicateScanStatus(adapter, port, outcome.Status, 1, 0);
            if (adapter->WdiConfig.AbortTaskImprovement != 0) {
                dequeueAbortTaskTID(adapter, transactionId);
            }
            if (outcome.Status == STATUS_SUCCESS) {
                SetBytesRead(request);
            } else {
                ClearAdapterFlagLocked(adapter, AF_OS_SCAN_PENDING, __func__);
            }
            break;
        case Ending::AlongsideRunningScan:
            // The new request is answered; the scan that runs keeps its
            // flags, its time-out and the completion it owes.
            adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_SCAN] = 0;
            // Only a station port is sent the completion. The owed count is put back after this
            // call, so that it still belongs to the running scan.
            if (port->PortType == PORT_TYPE_STATION) WdiScanComplete(adapter, port, STATUS_SUCCESS);
            adapter->ScanCompletionOwed = owedBefore;
            if (!pendingBefore) ClearAdapterFlagLocked(adapter, AF_OS_SCAN_PENDING, __func__);
            if (adapter->WdiConfig.AbortTaskImprovement != 0) {
                dequeueAbortTaskTID(adapter, transactionId);
            }
            SetBytesRead(request);
            break;
        case Ending::WithoutCompletion:
            // No completion is sent for this request, so it owes none: a
            // later scan status must not complete it in another task's name.
            adapter->ScanCompletionOwed = owedBefore;
            if (!pendingBefore) ClearAdapterFlagLocked(adapter, AF_OS_SCAN_PENDING, __func__);
            break;
    }
    // The buffer is freed here on every path, including an accepted scan, so MlmeScanRequest must
    // not keep a pointer into it.
    if (buffer != nullptr) FreeMemoryWithMetaData(buffer, bufferSize);
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "scan request 0x%x: 0x%08x", transactionId,
             static_cast<uint32_t>(outcome.Status));
    return outcome.Status;
}
