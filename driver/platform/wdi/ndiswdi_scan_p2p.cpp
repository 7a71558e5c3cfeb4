// The OS's Wi-Fi Direct discovery task: the device port's discovery state
// reset, the OS's settings and filter stored, and the search started as a
// driver scan for the wildcard "DIRECT-" on the channels asked for.
#include <algorithm>
#include <cstring>
#include <span>

#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2p_disco.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_wsc.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/wdi/ndiswdi_scan.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "os/bytes.h"
#include "os/kernel/clock.h"
#include "os/wdi/tlv_p2p.h"

namespace {

using os::wdi::WdiP2pDiscoverParameters;

constexpr uint8_t kSubStateApOpMode = 4;
constexpr uint32_t kNotP2pPort = 0xC0010017;
constexpr uint32_t kNoParameters = 0xC0010015;
constexpr uint32_t kCertRegFlushTable = 0x4;
// A cap of its own beside SCAN_CHANNEL_MAX; the smaller of the two ends the collection, and it
// keeps the count within the 8 bits of ChannelCount.
constexpr uint32_t kWorkChannelsMax = 118;
// Four bytes of length and 32 bytes of SSID, the same layout as DOT11_SSID_SIZE.
constexpr uint32_t kSsidSlot = 36;
// Seven bytes without a terminator, so sizeof is the SSID length.
constexpr uint8_t kWildcard[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
// Below this the discovery would end before its first channel.
constexpr uint16_t kBudgetFloorMs = 100;

// Also false for a null pointer or a zero count, so the code below may read ssids[0] once this
// holds.
bool Present(const WdiP2pDiscoverParameters* p, uint32_t bit, const os::wdi::TlvArray& a) {
    return (p->Presence & bit) != 0 && a.Elements != nullptr && a.Count != 0;
}

uint32_t TransactionIdOf(const NDIS_OID_REQUEST* request) {
    WdiMessageHeader header;
    return WdiRequestMessage(request, &header, nullptr, nullptr) ? header.TransactionId : 0;
}

// The time the discovery may take, from the OS's maximum scan time.
uint16_t DiscoveryBudget(uint32_t maximumMs) {
    // Takes a margin off the OS's limit that depends on its range: 900 gives 800, 3000 gives 2800
    // and 8000 gives 7000. A limit of 50 gives 0, which the clamp raises to 100, and 70000 gives
    // 69000, which it lowers to 65535 so that the cast loses nothing.
    uint32_t budget = 0;
    if (maximumMs < 1000) {
        budget = maximumMs > 100 ? maximumMs - 100 : 0;
    } else if (maximumMs <= 5000) {
        budget = maximumMs - 200;
    } else {
        budget = maximumMs - 1000;
    }
    return static_cast<uint16_t>(std::clamp<uint32_t>(budget, kBudgetFloorMs, 0xFFFF));
}

// Channels of the OS's settings, in message order, at most 118.
void CollectChannels(AdapterContext* adapter, const WdiP2pDiscoverParameters* p) {
    ScanReqParams& scan = adapter->ScanReq;
    // The forced channel replaces the OS's settings entirely; they aren't even read.
    if (adapter->LegacyP2pScanChannelOn == 1 && adapter->LegacyScanChannel != 0) {
        scan.Channels[0] = {adapter->LegacyScanChannel > 14 ? 2u : 1u, adapter->LegacyScanChannel};
        scan.ChannelCount = 1;
        scan.ChannelKind = SCAN_CHANNEL_LISTED;
        return;
    }
    // Leaves ScanReq as the caller reset it, so the caller must have reset it beforehand.
    if (!Present(p, os::wdi::WDI_P2P_DISCOVER_CHANNELS_PRESENT, p->ChannelSettings)) return;
    const auto* settings =
        static_cast<const os::wdi::WdiP2pDiscoveryChannelSettings*>(p->ChannelSettings.Elements);
    uint32_t n = 0;
    for (uint32_t s = 0; s < p->ChannelSettings.Count; ++s) {
        const os::wdi::TlvArray& lists = settings[s].BandChannels;
        const auto* bands = static_cast<const os::wdi::WdiBandChannel*>(lists.Elements);
        for (uint32_t b = 0; bands != nullptr && b < lists.Count; ++b) {
            const auto* values = static_cast<const uint32_t*>(bands[b].Channels.Elements);
            for (uint32_t c = 0; values != nullptr && c < bands[b].Channels.Count; ++c) {
                // The break leaves only the innermost loop. The outer loops go on, but n stays at
                // the cap, so nothing more is stored.
                if (n >= kWorkChannelsMax || n >= SCAN_CHANNEL_MAX) break;
                const uint32_t v = values[c];
                // The band follows from the channel number: 11 gives band 1 and 36 gives band 2.
                scan.Channels[n] = {v > 14 ? 2u : 1u, static_cast<uint8_t>(v & 0xFF)};
                ++n;
            }
        }
    }
    scan.ChannelCount = static_cast<uint8_t>(n);
    if (n != 0) scan.ChannelKind = SCAN_CHANNEL_LISTED;
}

// The OS's elements kept for the search's probe requests, and the WPS
// requested device types of them as the type filter.
void StoreOsElements(PortContext* port, std::span<const uint8_t> ies) {
    // Elements that don't fit are dropped as a whole rather than cut, since a cut could leave a
    // broken element at the end. What an earlier discovery stored is cleared, so it doesn't go out
    // with this search.
    if (ies.empty() || ies.size() > P2P_WFD_IE_MAX) {
        if (port->WfdIeLength != 0) std::memset(port->WfdIes, 0, sizeof port->WfdIes);
        port->WfdIeLength = 0;
        port->WpsFirst = 0;
        return;
    }
    std::memcpy(port->WfdIes, ies.data(), ies.size());
    port->WfdIeLength = static_cast<uint16_t>(ies.size());
    port->RequestedTypeCount = 0;
    bool first = true;
    port->WpsFirst = 0;
    // The callback gets the element's body and its offset; P2PParseWPSIE needs the whole element,
    // so the span is widened by the two bytes of id and length. Types from several WPS elements
    // add up until the table is full.
    WalkElements(ies, 0, [&](uint8_t, std::span<const uint8_t> body, size_t at) {
        WscParsed wsc{};
        if (P2PParseWPSIE(ies.subspan(at, 2 + body.size()), &wsc)) {
            // Set only if the very first element of the buffer is a WPS one; a WPS element further
            // back still contributes its types.
            if (first) port->WpsFirst = 1;
            for (uint8_t i = 0; i < wsc.RequestedTypeCount; ++i) {
                if (port->RequestedTypeCount >= P2P_REQUESTED_TYPES_MAX) break;
                std::memcpy(port->RequestedTypes[port->RequestedTypeCount++], wsc.RequestedTypes[i], 8);
            }
        }
        first = false;
    });
    // Adds its bit to the flags, so the caller has to set their starting value before this call,
    // not after.
    if (port->RequestedTypeCount != 0) port->DiscoverFilterFlags |= P2P_FILTER_TYPES;
}

// The DOT11_SCAN_REQUEST_V2 of the search: any BSS type, the SSIDs and the
// OS's elements after them.
bool FillRequest(std::span<uint8_t> buffer, uint32_t scanType, uint32_t ssidCount,
                 std::span<const uint8_t> firstSsid, std::span<const uint8_t> ies) {
    // The restricted-scan word, the reserved bytes and the SSID slots after the first rely on this
    // fill.
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    os::ByteWriter w(buffer);
    w.U32(DOT11_BSS_TYPE_ANY);
    w.Zeros(6 + 2);
    w.U32(scanType);
    w.Zeros(4);
    w.U32(0);
    w.U32(ssidCount);
    w.Zeros(20);
    // Offset of the elements from the end of the fixed part: one SSID gives 36, three give 108,
    // even though only the first slot gets contents.
    w.U32(kSsidSlot * ssidCount);
    w.U32(static_cast<uint32_t>(ies.size()));
    os::ByteWriter s(buffer.subspan(DOT11_SCAN_REQUEST_V2_HEADER, kSsidSlot));
    s.U32(static_cast<uint32_t>(firstSsid.size()));
    s.Bytes(firstSsid);
    os::ByteWriter e(buffer.subspan(DOT11_SCAN_REQUEST_V2_HEADER + kSsidSlot * ssidCount));
    e.Bytes(ies);
    return w.Ok() && s.Ok() && e.Ok();
}

}  // namespace

NDIS_STATUS NdisWdiSetOidDot11P2PDiscoverRequest(AdapterContext* adapter,
                                                 NDIS_OID_REQUEST* request, const void* params) {
    if (adapter == nullptr || request == nullptr || adapter->P2pContext == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const auto* p = static_cast<const WdiP2pDiscoverParameters*>(params);
    // Read before the flag is set, so that an immediate answer can tell whether the flag belongs
    // to a scan that was already pending.
    const bool pendingBefore = (adapter->AdapterFlags.load() & AF_OS_SCAN_PENDING) != 0;
    SetAdapterFlagLocked(adapter, AF_OS_SCAN_PENDING, __func__);
    const uint64_t entered = static_cast<uint64_t>(os::Clock::SystemTime());
    const uint32_t transactionId = TransactionIdOf(request);
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    // Only withdraws the pending flag and passes the status on; it sends no completion. Paths that
    // must answer the OS do so before calling it.
    auto fail = [&](NDIS_STATUS status) {
        ClearAdapterFlagLocked(adapter, AF_OS_SCAN_PENDING, __func__);
        return status;
    };
    if (port == nullptr) return fail(STATUS_UNSUCCESSFUL);

    // A refused discovery is answered at once with its status, so that the
    // OS is not left waiting for a scan that never starts.
    auto refuse = [&](NDIS_STATUS status) {
        // The sent mark is cleared before the task is completed, and the flag is dropped only
        // after that.
        adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_P2P_DISCOVER] = 0;
        WdiCompleteRunningTask(adapter, port, status);
        return fail(status);
    };
    // Relies on the order of the port types: everything below PORT_TYPE_P2P_DEVICE is not a Wi-Fi
    // Direct port.
    if (port->PortType < PORT_TYPE_P2P_DEVICE) return refuse(kNotP2pPort);
    if (port->PortSubState == kSubStateApOpMode) return refuse(STATUS_INSUFFICIENT_RESOURCES);
    if (port->CurrentOpMode == OP_MODE_MONITOR) return refuse(STATUS_NDIS_DOT11_MEDIA_IN_USE);
    if ((adapter->AdapterFlags.load() & AF_RADIO_OFF) != 0) {
        return refuse(STATUS_NDIS_DOT11_POWER_STATE_INVALID);
    }
    adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_P2P_DISCOVER] = 0;

    // Nothing to search now: the task ends at once, found nothing. A scan
    // that runs keeps its flags, its time-out and the completion it owes.
    auto answerNow = [&]() {
        request->Method.BytesRead = request->Method.InputBufferLength;
        if (!pendingBefore) ClearAdapterFlagLocked(adapter, AF_OS_SCAN_PENDING, __func__);
        WdiP2pDiscoverComplete(adapter, port);
        return STATUS_SUCCESS;
    };
    const PortContext* client = GetPortByType(adapter, PORT_TYPE_P2P_CLIENT);
    // A connected client in low latency mode keeps the radio; the OS is told that nothing was
    // found instead of getting an error.
    if (IsAnyPortLowLatencyMode(adapter) && client != nullptr && MlmeCntlPortConnected(client)) {
        return answerNow();
    }
    // Must come before the reset below, which would otherwise wipe ScanReq and the discovery
    // tables under the running scan.
    if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) return answerNow();

    // The discovery starts afresh.
    PlatformCancelTimer(&port->P2pListenStaSwitchTimer, nullptr);
    if (adapter->ChPrivilegeHeld.load() == 1) ZqCmdChPrivilageAbort(adapter, port);
    P2pGroupTabFlush(adapter);
    // The tables are changed only under the discovery lock; if it can't be taken they stay as they
    // are and the discovery goes on.
    if (P2pDiscoLock(adapter)) {
        if ((adapter->Registry.CertReg & kCertRegFlushTable) != 0) {
            P2pDiscoTabFlush(adapter);
        } else {
            P2pDiscoTabClearIndicated(adapter);
        }
        P2pDiscoTabDelAll(adapter);
        P2pDiscoUnlock(adapter);
    }
    port->LastFrameSubtype = 0;
    port->ListenStateByte = 0;
    // Drops the channels and BSSIDs of the previous scan; CollectChannels writes only the entries
    // it has.
    adapter->ScanReq = ScanReqParams{};

    if (p == nullptr) return fail(kNoParameters);
    CollectChannels(adapter, p);

    // The search probes for the wildcard "DIRECT-" unless the OS names
    // another SSID, of which the first is probed for.
    const bool hasSsids = Present(p, os::wdi::WDI_P2P_DISCOVER_SSIDS_PRESENT, p->SsidList);
    const auto* ssids = hasSsids ? static_cast<const os::wdi::WdiScanSsid*>(p->SsidList.Elements)
                                 : nullptr;
    std::span<const uint8_t> firstSsid(kWildcard, sizeof kWildcard);
    uint32_t ssidCount = 1;
    // If the OS's first SSID is itself "DIRECT-", the default stays, with one slot and the local
    // constant. Otherwise the count is capped at SCAN_SSID_SLOTS.
    if (ssids != nullptr && !(ssids[0].Length == sizeof kWildcard &&
                              std::memcmp(ssids[0].Bytes, kWildcard, sizeof kWildcard) == 0)) {
        ssidCount = std::min<uint32_t>(p->SsidList.Count, SCAN_SSID_SLOTS);
        // A longer SSID is cut to SCAN_SSID_MAX here, whereas the ordinary scan request refuses
        // it.
        firstSsid = std::span<const uint8_t>(ssids[0].Bytes,
                                             std::min<uint8_t>(ssids[0].Length, SCAN_SSID_MAX));
    }
    std::span<const uint8_t> ies;
    if (Present(p, os::wdi::WDI_P2P_DISCOVER_VENDOR_IE_PRESENT, p->VendorIes)) {
        ies = std::span<const uint8_t>(static_cast<const uint8_t*>(p->VendorIes.Elements),
                                       p->VendorIes.Count);
    }
    // Summed in 64 bits and checked against UINT32_MAX before the cast; one SSID and 20 element
    // bytes give 56 + 36 + 20 = 112.
    const uint64_t size = uint64_t{DOT11_SCAN_REQUEST_V2_HEADER} + kSsidSlot * ssidCount + ies.size();
    uint8_t* buffer = nullptr;
    if (size > UINT32_MAX ||
        ALLOC_MEM(adapter, &buffer, static_cast<uint32_t>(size), SCAN_REQUEST_POOL_TAG) !=
            STATUS_SUCCESS) {
        return fail(STATUS_UNSUCCESSFUL);
    }
    const uint32_t bufferSize = static_cast<uint32_t>(size);
    // Only 2 asks for a passive search; every other value gives an active one, unlike
    // GetWdiDot11ScanType, which also knows auto and forced.
    const uint32_t scanType =
        p->Mode.ScanType == 2 ? DOT11_SCAN_TYPE_PASSIVE : DOT11_SCAN_TYPE_ACTIVE;
    // Done before the port's discovery settings are touched, so a failure here leaves the previous
    // filter and stored elements in place.
    if (!FillRequest(std::span<uint8_t>(buffer, bufferSize), scanType, ssidCount, firstSsid, ies)) {
        FreeMemoryWithMetaData(buffer, bufferSize);
        return fail(NDIS_STATUS_INVALID_LENGTH);
    }

    // What the device port keeps of the discovery.
    port->DiscoveryMode = p->Mode.DiscoverType;
    port->LegacyNetworks = p->Mode.LegacyNetworks;
    port->DiscoverSixthField = p->Mode.ReservedWord;
    // The starting value of the flags; StoreOsElements may add P2P_FILTER_TYPES to it further
    // down.
    port->DiscoverFilterFlags = port->LegacyNetworks == 1 ? P2P_FILTER_LEGACY : 0;
    port->DiscoverFilterCount = 0;
    for (auto& f : port->DiscoverFilter) f = P2pDeviceFilterEntry{};
    // Cleared here because StoreOsElements returns early for missing or oversized elements and
    // then leaves the types alone.
    port->RequestedTypeCount = 0;
    std::memset(port->RequestedTypes, 0, sizeof port->RequestedTypes);
    port->P2pDiscoveryState = P2P_SEARCH_COMMAND;
    const uint16_t budget = DiscoveryBudget(p->DwellTime.MaximumScanTime);
    port->P2pDiscoveryTimeMs = budget;
    port->ScanTimeBudgetMs = budget;
    port->DiscoveryElapsed = 0;
    StoreOsElements(port, ies);
    P2pScanChannelUpdate(adapter, port);
    MlmeSyncBuildChannelListForScan(adapter);

    // The completion is owed from here: the search may end on another
    // thread before the request returns.
    adapter->P2pContext->DiscoverPending.store(1);
    NDIS_STATUS status = MlmeScanRequest(adapter, port, buffer, bufferSize, transactionId,
                                         &request->Method.BytesRead, &request->Method.BytesNeeded);
    // Freed whatever the status, so the request must not be used through this buffer after
    // MlmeScanRequest returns.
    FreeMemoryWithMetaData(buffer, bufferSize);
    if (status == STATUS_NOT_SUPPORTED || status == NDIS_STATUS_INVALID_LENGTH) {
        // For these two refusals the OS is answered through the scan status while DiscoverPending
        // is still set; the other failures below clear it and send no completion.
        PlatformIndicateScanStatus(adapter, port, status, 1, 0);
        return fail(status);
    }
    // An abort with AbortTaskImprovement on passes as a started discovery, and the function then
    // returns STATUS_SUCCESS, not the aborted status.
    if (status != STATUS_SUCCESS &&
        !(status == NDIS_STATUS_REQUEST_ABORTED && adapter->WdiConfig.AbortTaskImprovement != 0)) {
        adapter->P2pContext->DiscoverPending.store(0);
        return fail(status);
    }
    // Stamped with the time of entry rather than the time now, and only for a search that started
    // with a filter.
    if (port->DiscoverFilterFlags != 0) port->LastFilteredDiscoverTime = entered;
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "discovery 0x%x: %u channel(s), %u ms, filter 0x%x",
             transactionId, adapter->ScanReq.ChannelCount, budget, port->DiscoverFilterFlags);
    return STATUS_SUCCESS;
}
