// The OS's access-point tasks on a group-owner port: start AP (security,
// SSID, BSS settings, channel, the OS's beacon elements, then the group
// owner's start), stop AP (every client out, the group owner stopped,
// completed at once) and the OS's answer to a client's association request.
#include <algorithm>
#include <cstring>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/Common/ap/ap_rsn.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/ndiswdi_p2p.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_port.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wditask_connect.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "os/wdi/tlv_p2p.h"

namespace {

using os::wdi::WdiStartApParameters;

constexpr NTSTATUS kNoParameters = static_cast<NTSTATUS>(0xC0010015);
constexpr uint32_t kBand24 = 1;
constexpr uint32_t kBand5 = 2;
constexpr uint32_t kBand6 = 3;
constexpr uint8_t kFallback24 = 11;
constexpr uint8_t kFirst6g = 5;

// The first channel of the band the channel list holds.
uint8_t FirstChannelOf(AdapterContext* adapter, uint32_t band) {
    for (uint32_t i = 0; i < adapter->ChannelListNum && i < CHANNEL_LIST_MAX; ++i) {
        if (adapter->ChannelList[i].Band == band) return adapter->ChannelList[i].ChannelNum;
    }
    return 0;
}

bool Accepted(AdapterContext* adapter, uint8_t channel, uint32_t band) {
    return channel != 0 && ChannelInListLookup(adapter, channel, band == kBand6 ? 0 : 1) &&
           (band == kBand6 || (band == kBand5) == (channel > 14));
}

// The channel of the start: a channel the OS named and the list accepts,
// else one in the band it named (the configured channel, 11 on 2.4 GHz,
// or the band's first), else the port's own. False when the band has no
// channel here (a band the adapter does not have).
bool ChooseChannel(AdapterContext* adapter, PortContext* port, const WdiStartApParameters& p) {
    uint32_t band = 0;
    if ((p.Presence & os::wdi::WDI_START_AP_BAND_PRESENT) != 0 && p.Bands.Count == 1 &&
        p.Bands.Elements != nullptr) {
        band = static_cast<const os::wdi::WdiApBandChannel*>(p.Bands.Elements)->BandId;
        if (band != kBand5 && band != kBand6) band = kBand24;
        port->HotspotBand = static_cast<uint8_t>(band);
    }
    if ((p.Presence & os::wdi::WDI_START_AP_CHANNEL_PRESENT) != 0) {
        const uint32_t named = band != 0 ? band : (p.Channel > 14 ? kBand5 : kBand24);
        if (Accepted(adapter, p.Channel, named)) {
            port->Channel = p.Channel;
            port->Band = named;
            return true;
        }
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "start AP: channel %u not in the channel list",
                 p.Channel);
    }
    if (band == 0) {
        // Neither channel nor band: the group owner's start chooses.
        port->Channel = 0;
        port->Band = 0;
        return true;
    }
    const uint8_t configured = static_cast<uint8_t>(port->Cfg.WfdGOOperatingChannel);
    uint8_t channel = 0;
    if (Accepted(adapter, configured, band)) {
        channel = configured;
    } else if (band == kBand24 && Accepted(adapter, kFallback24, band)) {
        channel = kFallback24;
    } else if (band == kBand6 && Accepted(adapter, kFirst6g, band)) {
        channel = kFirst6g;
    } else {
        channel = FirstChannelOf(adapter, band);
    }
    if (channel == 0) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "start AP: no channel in band %u", band);
        return false;
    }
    port->Channel = channel;
    port->Band = band;
    return true;
}

void StoreSecurityAndSsid(AdapterContext* adapter, PortContext* port,
                          const WdiStartApParameters& p) {
    const auto first = [](const os::wdi::TlvArray& a) -> const uint32_t* {
        return a.Count != 0 && a.Elements != nullptr ? static_cast<const uint32_t*>(a.Elements)
                                                     : nullptr;
    };
    if (const uint32_t* auth = first(p.AuthAlgorithms);
        (p.Presence & os::wdi::WDI_START_AP_AUTH_PRESENT) != 0 && auth != nullptr) {
        WdiSetAuthenticationAlgorithm(adapter, port, *auth);
    }
    if (const uint32_t* unicast = first(p.UnicastCiphers);
        (p.Presence & os::wdi::WDI_START_AP_UNICAST_PRESENT) != 0 && unicast != nullptr) {
        WdiSettUnicastCipherAlgorithm(adapter, port, *unicast);
    }
    if ((p.Presence & os::wdi::WDI_START_AP_MULTICAST_PRESENT) != 0 &&
        first(p.MulticastCiphers) != nullptr) {
        WdiSetMulticastCipherAlgorithm(adapter, port, p.MulticastCiphers.Count,
                                       static_cast<const uint32_t*>(p.MulticastCiphers.Elements));
    }
    SsidRecord ssid{};
    if (p.Ssid.Count <= sizeof(ssid.Ssid) && p.Ssid.Elements != nullptr) {
        ssid.Length = p.Ssid.Count;
        std::memcpy(ssid.Ssid, p.Ssid.Elements, p.Ssid.Count);
    }
    WdiSetDesiredSsidList(adapter, port, &ssid);
    std::memset(port->GoSsid, 0, sizeof(port->GoSsid));
    std::memcpy(port->GoSsid, ssid.Ssid, ssid.Length);
    port->GoSsidLength = static_cast<uint8_t>(ssid.Length);
    PortOpState& op = adapter->PortOp[port->PortNumber % MAX_PORT_NUM];
    std::memset(op.AttemptSsid, 0, sizeof(op.AttemptSsid));
    std::memcpy(op.AttemptSsid, ssid.Ssid, ssid.Length);
    op.AttemptSsidLength = static_cast<uint8_t>(ssid.Length);
}

// The OS's beacon elements, kept whole: an element that does not fit the
// room or whose length runs past the buffer ends the copy there.
void StoreExtraElements(PortContext* port, const WdiStartApParameters& p) {
    port->ApExtraIesLength = 0;
    if ((p.Presence & os::wdi::WDI_START_AP_EXTRA_IES_PRESENT) == 0 ||
        p.ExtraIes.Elements == nullptr) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(p.ExtraIes.Elements);
    const uint32_t total = p.ExtraIes.Count;
    const auto kept = static_cast<uint32_t>(WholeElementsEnd(
        std::span<const uint8_t>(bytes, std::min<uint32_t>(total, AP_EXTRA_IE_MAX)), 0));
    if (kept != total) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "start AP: %u of %u element bytes kept", kept, total);
    }
    std::memcpy(port->ApExtraIes, bytes, kept);
    port->ApExtraIesLength = kept;
}

}  // namespace

NTSTATUS WdiTaskStartAp(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* parameters) {
    if (gWdiTaskStandIn != nullptr) return gWdiTaskStandIn(adapter, request, parameters);
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (port->PortType != PORT_TYPE_P2P_GO) return STATUS_NOT_SUPPORTED;
    const auto* p = static_cast<const WdiStartApParameters*>(parameters);
    if (p == nullptr) return kNoParameters;
    if (!ChooseChannel(adapter, port, *p)) {
        // The OS hears at once that the band is not to be had here, rather
        // than waiting for a start that never comes.
        WdiCompleteRunningTask(adapter, port, NDIS_STATUS_INVALID_DATA);
        return NDIS_STATUS_INVALID_DATA;
    }
    StoreSecurityAndSsid(adapter, port, *p);
    // The security elements the group owner announces and checks its
    // clients' against.
    ApSetupRsnIe(adapter, port, port->Cipher.AuthAlgorithm, port->Cipher.UnicastCipher);
    port->BeaconInterval = p->Settings.BeaconPeriod != 0 ? p->Settings.BeaconPeriod : 100;
    port->DtimPeriod = std::max<uint8_t>(p->Settings.DtimPeriod, 1);
    port->HideSsid = p->Settings.HideSsid != 0 ? 1 : 0;
    StoreExtraElements(port, *p);
    const NTSTATUS status = NdisWdiSetOidDot11WfdStartGoRequest(adapter, request);
    // A start refused before its channel request (radio off, no usable
    // channel, a port already running) completes the OS's task at once.
    if (status != STATUS_SUCCESS) WdiCompleteRunningTask(adapter, port, status);
    return status;
}

NTSTATUS WdiTaskStopAp(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* parameters) {
    if (gWdiTaskStandIn != nullptr) return gWdiTaskStandIn(adapter, request, parameters);
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (port->PortType != PORT_TYPE_P2P_GO) return STATUS_NOT_SUPPORTED;
    MacTableReset(adapter, port->PortNumber);
    P2pMsStopGo(adapter, port);
    WdiCompleteRunningTask(adapter, port, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS WdiTaskSendApAssociationResponse(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                          void* parameters) {
    if (gWdiTaskStandIn != nullptr) return gWdiTaskStandIn(adapter, request, parameters);
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    // A plain access-point port hands its clients' requests to the OS as a
    // group owner does, so it takes the OS's answers too.
    if (port->PortType != PORT_TYPE_P2P_GO && port->PortType != PORT_TYPE_AP) {
        return STATUS_NOT_SUPPORTED;
    }
    const auto* p = static_cast<const os::wdi::WdiSendApAssociationResponseParameters*>(parameters);
    if (p == nullptr) return kNoParameters;
    const uint8_t* peer = p->Request.Parameters.PeerMacAddress;
    const uint8_t reassoc = p->Request.Parameters.IsReassociation != 0 ? 1 : 0;
    const std::span<const uint8_t> requestBody(
        static_cast<const uint8_t*>(p->Request.RequestFrame.Elements),
        p->Request.RequestFrame.Elements != nullptr ? p->Request.RequestFrame.Count : 0);
    MacTableEntry* entry = MacTableLookup(adapter, port, peer);
    if (entry == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "association response for a client without an entry");
        WdiGeneratorApAssociationResponseComplete(adapter, port, peer, reassoc, 0, 0, {}, {},
                                                  STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // The OS's response elements, kept whole and only as many as the
    // response has room for.
    port->ApAssocRspIesLength = 0;
    if ((p->Presence & os::wdi::WDI_AP_ASSOC_RESPONSE_IES_PRESENT) != 0 &&
        p->ResponseIes.Elements != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(p->ResponseIes.Elements);
        const uint32_t total = p->ResponseIes.Count;
        const auto kept = static_cast<uint32_t>(WholeElementsEnd(
            std::span<const uint8_t>(bytes, std::min<uint32_t>(total, AP_ASSOC_RSP_IE_MAX)), 0));
        if (kept != total) {
            DBGPRINT(DBG_WDI, DBG_LVL_WARN, "association response: %u of %u element bytes kept",
                     kept, total);
        }
        std::memcpy(port->ApAssocRspIes, bytes, kept);
        port->ApAssocRspIesLength = kept;
    }
    const bool accept = p->Response.Accept != 0;
    entry->Accepted = accept ? 1 : 0;
    entry->OsStatus = p->Response.StatusCode;
    uint16_t status = AP_STATUS_NOT_AUTHENTICATED;
    if (accept) {
        entry->PeerState = 3;
        status = p->Response.StatusCode;
    }
    const uint8_t outcome = accept && p->Response.StatusCode == 0 ? 0 : 1;
    ApAssocSendAssocRspAction(adapter, port, entry, reassoc, &status, outcome, requestBody);
    return STATUS_SUCCESS;
}
