/*
 * Turns driver events and finished tasks into WDI messages for the OS. A typical generator fills a
 * record on its stack, pointing into frame buffers it does not own, and GenerateAndSend serialises
 * the record to TLVs, sends them and frees them before returning. A task completion takes its
 * header, request ID and transaction ID from the adapter's task block through PendingTask, while
 * an event goes out as unsolicited with transaction 0. Two functions leave this path: the port
 * deletion has no TLVs to generate, and the power state response is written into an OID request
 * instead of being indicated.
 */
#include "driver/platform/wdi/wdigenerator.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_sae.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdicap.h"
#include "driver/platform/wdi/ndiswdi_scan.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdimain.h"
#include "os/kernel/clock.h"
#include "os/wdi/tlv_nlo.h"
#include "os/wdi/tlv_power.h"
#include "os/wdi/tlv_conn.h"
#include "os/wdi/tlv_p2p.h"
#include "os/wdi/oids.h"

namespace {

// Generates the message and sends it; the stream is released in every case.
NTSTATUS GenerateAndSend(AdapterContext* adapter, const os::wdi::TlvMessage& message,
                         const void* record, WdiMessageHeader* header, uint16_t portId,
                         void* requestId, NDIS_STATUS code, uint32_t transactionId,
                         NDIS_STATUS status, uint8_t unsolicited) {
    uint8_t* tlvs = nullptr;
    uint32_t length = 0;
    NTSTATUS generated =
        os::wdi::TlvGenerate(message, record, &adapter->TlvCtx, &tlvs, &length);
    // A failed generation sends nothing, not even an indication with a failure status. The code
    // goes back to the caller, but only WdiGeneratorCreatePort passes it on; the void generators
    // end with the trace as the sole sign.
    if (generated != STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "%s: generate 0x%08x, nothing sent", message.Name,
                 static_cast<uint32_t>(generated));
        return generated;
    }
    // The stream is freed right after this call, so nothing may hold on to tlvs once it returns.
    // The call yields no result here: STATUS_SUCCESS below means that the message was generated
    // and handed over, not that the OS accepted it.
    WdiEventSendStatusIndicationEx(adapter, header, portId, requestId, code, transactionId,
                                   status, tlvs, length, unsolicited);
    os::wdi::TlvFreeGenerated(tlvs);
    return STATUS_SUCCESS;
}

// What ties an indication to the task it answers, held by value so that it stays usable after
// TaskLock is released.
struct TaskIdentity {
    WdiMessageHeader Header{};
    void* RequestId = nullptr;
    uint32_t TransactionId = 0;
};

// Copies the three fields under one hold of TaskLock, so that they belong to the same task even if
// another thread starts a new one meanwhile. Whether a task is pending is not looked at; a caller
// for whom that matters tests it first, as WdiGeneratorApAssociationResponseComplete does.
TaskIdentity PendingTask(AdapterContext* adapter) {
    TaskIdentity t;
    NdisAcquireSpinLock(&adapter->TaskLock);
    t.Header = adapter->TaskCb.HeaderCopy;
    t.RequestId = adapter->TaskCb.RequestId;
    t.TransactionId = adapter->TaskCb.TransactionId;
    NdisReleaseSpinLock(&adapter->TaskLock);
    return t;
}

}  // namespace

// Completes the create-port task. The new port's number travels inside the record, while the
// message itself stays addressed to the port ID of the request's own header. The port context is
// not used, and a generation failure is returned to the caller.
NTSTATUS WdiGeneratorCreatePort(AdapterContext* adapter, PortContext*, uint32_t portNumber,
                                const uint8_t* macAddress) {
    if (adapter == nullptr || macAddress == nullptr) return STATUS_UNSUCCESSFUL;
    os::wdi::WdiCreatePortComplete record{};
    record.PortNumber = static_cast<uint16_t>(portNumber);
    std::memcpy(record.MacAddress, macAddress, 6);
    TaskIdentity task = PendingTask(adapter);
    return GenerateAndSend(adapter, os::wdi::kWdiMsgCreatePortComplete, &record, &task.Header,
                           task.Header.PortId, task.RequestId,
                           NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE, task.TransactionId,
                           STATUS_SUCCESS, 0);
}

// Completes the delete-port task. The message has no payload, so it skips GenerateAndSend and
// passes a null stream of length 0; the header and IDs of the task are all that the OS needs to
// match it.
void WdiGeneratorDeletePort(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    TaskIdentity task = PendingTask(adapter);
    WdiEventSendStatusIndicationEx(adapter, &task.Header, task.Header.PortId, task.RequestId,
                                   NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE,
                                   task.TransactionId, STATUS_SUCCESS, nullptr, 0, 0);
}

// Reports a lost or ended link to the OS. The status argument travels as the Reason inside the
// record; the status of the indication itself is success, since the report as such did not fail.
void WdiGeneratorDisassociation(AdapterContext* adapter, PortContext* port,
                                const uint8_t peerAddress[6], uint32_t status) {
    if (adapter == nullptr || port == nullptr || peerAddress == nullptr) return;
    os::wdi::WdiDisassociation record{};
    std::memcpy(record.Parameters.PeerMacAddress, peerAddress, 6);
    record.Parameters.Reason = status;
    WdiMessageHeader header{};
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    GenerateAndSend(adapter, os::wdi::kWdiMsgDisassociation, &record, &header, header.PortId,
                    PendingTask(adapter).RequestId, NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, 0,
                    STATUS_SUCCESS, 1);
}

// Asks the OS for one kind of association data for one BSS. The requested type decides which
// stored address names that BSS, so the matching field must be set before the call; an unlisted
// type sends nothing.
void WdiGeneratorAssociationParametersRequest(AdapterContext* adapter, PortContext* port,
                                              uint32_t requestedType) {
    if (adapter == nullptr || port == nullptr) return;
    os::wdi::WdiAssocParamsRequestEntry entry{};
    switch (requestedType) {
        case os::wdi::WDI_TLV_EXTRA_ASSOCIATION_REQUEST_IES:
            std::memcpy(entry.Bssid, port->CurrentBssid, 6);
            break;
        // A PMKID is wanted for the AP the port is about to roam to, so the roam target is named
        // here and not the current BSSID. This is also the one type that carries a hint, announced
        // by its presence bit.
        case os::wdi::WDI_TLV_PMKID:
            std::memcpy(entry.Bssid, port->RoamTargetBssid, 6);
            entry.Presence = os::wdi::WDI_ASSOC_PARAMS_ENTRY_HINT_PRESENT;
            entry.Hint = {10, 1};
            break;
        // Both fast-transition types name the target of the connect attempt, which is kept on the
        // adapter and not on the port.
        case os::wdi::WDI_TLV_FT_INITIAL_ASSOC_PARAMETERS:
        case os::wdi::WDI_TLV_FT_REASSOC_PARAMETERS:
            std::memcpy(entry.Bssid, adapter->ConnectAttempt.TargetBssid, 6);
            break;
        default:
            DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "association parameters of type %u: not asked for",
                     requestedType);
            return;
    }
    os::wdi::WdiAssociationParametersRequest record{};
    record.RequestType = os::wdi::WDI_ASSOC_PARAMS_REQUEST_VALUE;
    // The array points at the entry on this stack frame. That holds because the record is
    // serialised before the function returns.
    record.Entries = {1, &entry};
    record.BandId = InternalBandToWdi(adapter, port->Band);
    // The average is clamped before it is narrowed to 8 bits. Without the clamp a value of -200
    // would wrap to 56 and read as a very strong signal; with it, it becomes -128.
    record.LinkQuality = MlmeInfoGetLinkQuality(
        adapter, static_cast<int8_t>(std::clamp<int>(port->RssiAvg[0], INT8_MIN, INT8_MAX)));
    WdiMessageHeader header{};
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    GenerateAndSend(adapter, os::wdi::kWdiMsgAssociationParametersRequest, &record, &header,
                    header.PortId, PendingTask(adapter).RequestId,
                    NDIS_STATUS_WDI_INDICATION_ASSOCIATION_PARAMETERS_REQUEST, 0, STATUS_SUCCESS,
                    1);
}

// Tells the OS that a fast transition to the target needs association parameters. The port's
// stored mobility domain and fast transition elements go along when there are any; they are
// borrowed from the port, not copied, so they must stay in place until the call returns.
void WdiGeneratorFtAssocParamsNeeded(AdapterContext* adapter, PortContext* port,
                                     const uint8_t target[6]) {
    if (adapter == nullptr || port == nullptr || target == nullptr) return;
    os::wdi::WdiFtAssocParamsNeeded record{};
    std::memcpy(record.Target, target, 6);
    // Each element needs both a buffer and a nonzero length. Otherwise its presence bit stays
    // clear and the message goes out without it.
    if (port->FtMdie.Data != nullptr && port->FtMdie.Length != 0) {
        record.Presence |= os::wdi::WDI_FT_NEEDED_MDE_PRESENT;
        record.Mde = {port->FtMdie.Length, port->FtMdie.Data};
    }
    if (port->FtIe.Data != nullptr && port->FtIe.Length != 0) {
        record.Presence |= os::wdi::WDI_FT_NEEDED_FTE_PRESENT;
        record.Fte = {port->FtIe.Length, port->FtIe.Data};
    }
    WdiMessageHeader header{};
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    GenerateAndSend(adapter, os::wdi::kWdiMsgFtAssocParamsNeeded, &record, &header, header.PortId,
                    nullptr, NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED, 0, STATUS_SUCCESS,
                    1);
}

// The caller has already built the whole record; only the port's address and the indication code
// are added. A null request ID and transaction 0 mark it as belonging to no task.
// WdiGeneratorRoamingNeeded and WdiGeneratorEventIndicateWakeReason work the same way.
void WdiGeneratorLinkStateChange(AdapterContext* adapter, PortContext* port,
                                 const os::wdi::WdiLinkStateChange& parameters) {
    if (adapter == nullptr || port == nullptr) return;
    WdiMessageHeader header{};
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    GenerateAndSend(adapter, os::wdi::kWdiMsgLinkStateChange, &parameters, &header, header.PortId,
                    nullptr, NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE, 0, STATUS_SUCCESS, 1);
}

void WdiGeneratorRoamingNeeded(AdapterContext* adapter, PortContext* port,
                               const os::wdi::WdiRoamingNeeded& parameters) {
    if (adapter == nullptr || port == nullptr) return;
    WdiMessageHeader header{};
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    GenerateAndSend(adapter, os::wdi::kWdiMsgRoamingNeeded, &parameters, &header, header.PortId,
                    nullptr, NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED, 0, STATUS_SUCCESS, 1);
}

void WdiGeneratorEventIndicateWakeReason(AdapterContext* adapter, PortContext* port,
                                         const os::wdi::WdiWakeReasonIndication& parameters) {
    if (adapter == nullptr || port == nullptr) return;
    WdiMessageHeader header{};
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    GenerateAndSend(adapter, os::wdi::kWdiMsgWakeReason, &parameters, &header, header.PortId,
                    nullptr, NDIS_STATUS_WDI_INDICATION_WAKE_REASON, 0, STATUS_SUCCESS, 1);
}

// Reports a network found by the offload from the raw 802.11 frame that matched. Only a beacon or
// a probe response is passed on, without its MAC header; other frames are traced and dropped.
void WdiGeneratorEventIndicateNLODiscovery(AdapterContext* adapter, PortContext* port,
                                           const uint8_t* frame, uint32_t frameLength,
                                           int8_t rssi) {
    constexpr uint32_t kHeader = 24;
    constexpr uint16_t kTypeBits = 0x0C;
    constexpr uint16_t kSubtypeBits = 0xF0;
    constexpr uint16_t kProbeResponse = 0x50;
    constexpr uint16_t kBeacon = 0x80;
    if (adapter == nullptr || port == nullptr || frame == nullptr || frameLength == 0) return;
    // Without a whole header there is no BSSID and no body to report.
    if (frameLength < kHeader) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "NLO discovery: frame of %u bytes dropped", frameLength);
        return;
    }
    // The frame control field is little-endian on the air: the bytes 0x80 0x00 give 0x0080, whose
    // type bits are 0 (management) and whose subtype bits are 0x80, a beacon.
    const uint16_t fc = static_cast<uint16_t>(frame[0] | (frame[1] << 8));
    os::wdi::WdiNloDiscovery record{};
    // The length check above keeps this subtraction from wrapping. The cast only fits the frame to
    // the array's non-const pointer.
    const os::wdi::TlvArray body{frameLength - kHeader, const_cast<uint8_t*>(frame + kHeader)};
    // The type must be tested before the subtype, because subtype values repeat across types: a
    // QoS data frame of 0x0088 also has subtype bits 0x80 and would pass for a beacon.
    if ((fc & kTypeBits) != 0) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "NLO discovery: not a management frame (0x%04x)", fc);
        return;
    }
    if ((fc & kSubtypeBits) == kProbeResponse) {
        record.Presence |= os::wdi::WDI_NLO_DISCOVERY_PROBE_PRESENT;
        record.ProbeResponse = body;
    } else if ((fc & kSubtypeBits) == kBeacon) {
        record.Presence |= os::wdi::WDI_NLO_DISCOVERY_BEACON_PRESENT;
        record.Beacon = body;
    } else {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "NLO discovery: subtype 0x%02x dropped", fc & kSubtypeBits);
        return;
    }
    // Offset 16 is the third address of the MAC header, which holds the BSSID in a management
    // frame.
    std::memcpy(record.Bssid, frame + 16, 6);
    record.Signal.Rssi = rssi;
    record.Signal.LinkQuality = MlmeInfoGetLinkQuality(adapter, rssi);
    // Channel and band are taken from the adapter's present state, not from the frame's elements.
    record.Channel.ChannelNumber = adapter->CurrentChannel.load();
    record.Channel.BandId = InternalBandToWdi(adapter, adapter->ChPrivilegeBand);
    record.Presence |= os::wdi::WDI_NLO_DISCOVERY_CONTEXT_PRESENT;
    record.DeviceContext = adapter->BssDeviceContext;
    // No message header is passed; the port number alone addresses the indication.
    GenerateAndSend(adapter, os::wdi::kWdiMsgNloDiscovery, &record, nullptr,
                    static_cast<uint16_t>(port->PortNumber), nullptr,
                    NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY, 0, STATUS_SUCCESS, 1);
}

// Reports the software and hardware radio switches together. The radio belongs to the whole
// device, so the message goes to the adapter's port ID, and the caller's status becomes the status
// of the indication.
void WdiGeneratorSetRadioState(AdapterContext* adapter, NDIS_STATUS status) {
    if (adapter == nullptr) return;
    os::wdi::WdiRadioStatus record{adapter->Radio.Software, adapter->Radio.Hardware};
    GenerateAndSend(adapter, os::wdi::kWdiMsgRadioStatus, &record, nullptr,
                    os::wdi::kWdiPortIdAdapter, nullptr, NDIS_STATUS_WDI_INDICATION_RADIO_STATUS,
                    0, status, 1);
}

// Hands a received action frame to the OS as sender, channel and body. Channel and band come from
// the caller, as the MAC header does not hold them.
void WdiGeneratorIncomingActionFrame(AdapterContext* adapter, PortContext* port, uint32_t channel,
                                     uint32_t bandId, const uint8_t* frame, uint32_t length) {
    constexpr uint32_t kHeader = 24;
    if (adapter == nullptr || port == nullptr || frame == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "action frame: nothing to indicate");
        return;
    }
    // The body starts after the header: a shorter frame has none to report.
    if (length < kHeader) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "action frame of %u bytes dropped", length);
        return;
    }
    os::wdi::WdiActionFrameReceived record{};
    // Offset 10 is the second address of the MAC header, the transmitter.
    std::memcpy(record.SenderAddress, frame + 10, 6);
    record.Channel = {channel, bandId};
    record.Body = {length - kHeader, const_cast<uint8_t*>(frame + kHeader)};
    // A frame of exactly 24 bytes has an empty body. Its pointer is cleared so that it does not
    // point just past the end of the frame.
    if (record.Body.Count == 0) record.Body.Elements = nullptr;
    GenerateAndSend(adapter, os::wdi::kWdiMsgActionFrameReceived, &record, nullptr,
                    static_cast<uint16_t>(port->PortNumber), PendingTask(adapter).RequestId,
                    NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED, 0, STATUS_SUCCESS, 1);
}

// Reports the outcome of an association, successful or not. Besides the caller's result block it
// gathers the frames saved on the adapter (response, beacon and request), so those copies must
// still belong to this attempt when it is called. Each frame is optional and has its own presence
// bit.
void WdiGeneratorAssociationCompletion(AdapterContext* adapter, PortContext* port,
                                       const uint8_t bssid[6],
                                       const os::wdi::WdiAssociationResultBlock& result) {
    constexpr uint32_t kHeader = 24;
    if (adapter == nullptr || port == nullptr || bssid == nullptr) return;
    os::wdi::WdiAssociationResult record{};
    std::memcpy(record.Bssid, bssid, 6);
    record.Result = result;
    // The stored frames are bounded by their copies; a stored frame without
    // a body reports nothing.
    const uint32_t rspLen = std::min<uint32_t>(adapter->LastAssocRspLen, MLME_FRAME_COPY_LEN);
    if (rspLen > kHeader) {
        record.Presence |= os::wdi::WDI_ASSOC_RESULT_RESPONSE_PRESENT;
        record.ResponseFrame = {rspLen - kHeader, adapter->LastAssocRsp + kHeader};
    }
    // Unlike the two association frames, the saved beacon is reported from its first byte, with no
    // header skipped.
    const uint32_t beaconLen =
        std::min<uint32_t>(adapter->LastJoinBeaconLength, JOIN_BEACON_COPY_SIZE);
    if (beaconLen != 0) {
        record.Presence |= os::wdi::WDI_ASSOC_RESULT_BEACON_PRESENT;
        record.BeaconProbeResponse = {beaconLen, adapter->LastJoinBeacon};
    }
    // The request's elements follow its header and fixed fields (capability
    // and listen interval, and the current AP in a reassociation).
    const uint32_t fixed = kHeader + (port->Reassoc != 0 ? 10u : 4u);
    const uint32_t reqLen = std::min<uint32_t>(adapter->LastAssocReqLen, MLME_FRAME_COPY_LEN);
    if (reqLen > fixed) {
        record.Presence |= os::wdi::WDI_ASSOC_RESULT_REQUEST_PRESENT;
        record.RequestElements = {reqLen - fixed, adapter->LastAssocReq + fixed};
    }
    uint32_t phy = adapter->AssocPhyType;
    record.ActivePhyTypes = {1, &phy};
    TaskIdentity task = PendingTask(adapter);
    // The header copied from the task keeps its other fields, but the port ID is replaced by that
    // of the port that associated.
    task.Header.PortId = static_cast<uint16_t>(port->PortNumber);
    // The header and request ID come from the task, yet transaction 0 and the unsolicited mark
    // show that this result does not complete it. Any nonzero association status turns the
    // indication's status into a failure.
    GenerateAndSend(adapter, os::wdi::kWdiMsgAssociationResult, &record, &task.Header,
                    task.Header.PortId, task.RequestId,
                    NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT, 0,
                    result.AssociationStatus == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 1);
}

// Reports one scanned BSS with its stored probe response, its beacon or both, each without its MAC
// header. It also marks the entry as reported, which is why the entry is not const.
void WdiGeneratorBssEntry(AdapterContext* adapter, PortContext* port, BssEntry* entry) {
    constexpr uint16_t kHeader = 24;
    if (adapter == nullptr || port == nullptr || entry == nullptr) return;
    os::wdi::WdiBssEntry record{};
    std::memcpy(record.Bssid, entry->Bssid, 6);
    // The recorded lengths are capped at the size of the copies, so that a longer frame never
    // leads to a read past the stored bytes.
    const uint16_t probeLen = std::min<uint16_t>(entry->ProbeRspFrameLen, BSS_FRAME_COPY_SIZE);
    const uint16_t beaconLen = std::min<uint16_t>(entry->BeaconFrameLen, BSS_FRAME_COPY_SIZE);
    // A stored frame shorter than its header has no body to report.
    if (probeLen > kHeader) {
        record.Presence |= 0x1;
        record.ProbeResponse = {static_cast<uint32_t>(probeLen - kHeader), entry->ProbeRspFrame + kHeader};
    }
    if (beaconLen > kHeader) {
        record.Presence |= 0x2;
        record.Beacon = {static_cast<uint32_t>(beaconLen - kHeader), entry->BeaconFrame + kHeader};
    }
    if ((record.Presence & 0x3) == 0) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "BSS entry without a frame: not reported");
        return;
    }
    record.Signal.Rssi = entry->Rssi;
    record.Signal.LinkQuality = MlmeInfoGetLinkQuality(adapter, entry->Rssi);
    record.Presence |= 0x4;
    record.Channel.ChannelNumber = entry->Channel;
    // The band is taken from the entry because a channel number alone is ambiguous: channel 1
    // exists in both the 2.4 and the 6 GHz band. An unlisted band becomes 0.
    record.Channel.BandId = entry->Band == BAND_24G  ? WDI_BAND_ID_2400
                            : entry->Band == BAND_5G ? WDI_BAND_ID_5000
                            : entry->Band == BAND_6G ? WDI_BAND_ID_6000
                                                     : 0;
    record.Presence |= 0x8;
    record.DeviceContext = adapter->BssDeviceContext;
    // The BSS the port is connected to is stamped with the current time instead of its last
    // sighting, so it does not look stale to the OS while the link is up. The address is compared
    // only when connected, as a stored BSSID says nothing otherwise.
    const bool ownBss = MlmeCntlPortConnected(port) && std::memcmp(port->CurrentBssid, entry->Bssid, 6) == 0;
    record.Age.HostTimestamp =
        ownBss ? static_cast<uint64_t>(os::Clock::SystemTime()) : entry->LastSeenTime;
    // The old mark must be read before it is set: the first report of an entry carries the earlier
    // value, later ones carry 1.
    record.Age.Reported = entry->Reported;
    entry->Reported = 1;
    GenerateAndSend(adapter, os::wdi::kWdiMsgBssEntry, &record, nullptr,
                    static_cast<uint16_t>(port->PortNumber), nullptr,
                    NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST, 0, STATUS_SUCCESS, 1);
}

// Reports a discovered P2P device as a BSS entry. Exactly one frame is sent: the probe response if
// there is one, else the beacon; an entry with neither is skipped. The stored buffers are passed
// from their first byte, with no header skipped.
void WdiGeneratorP2pBssEntry(AdapterContext* adapter, PortContext* port,
                             const P2pDiscoEntry* entry) {
    if (adapter == nullptr || port == nullptr || entry == nullptr) return;
    os::wdi::WdiBssEntry record{};
    std::memcpy(record.Bssid, entry->Bssid, 6);
    const uint16_t probeLen = std::min<uint16_t>(entry->ProbeRspLength, P2P_ELEMENT_BUFFER_SIZE);
    const uint16_t beaconLen = std::min<uint16_t>(entry->BeaconLength, P2P_ELEMENT_BUFFER_SIZE);
    // The timestamp follows the frame that is chosen, so the reported age is that of the data
    // sent.
    uint64_t seen = 0;
    if (probeLen != 0) {
        record.Presence |= 0x1;
        record.ProbeResponse = {probeLen, const_cast<uint8_t*>(entry->ProbeRsp)};
        seen = entry->ProbeRspTime;
    } else if (beaconLen != 0) {
        record.Presence |= 0x2;
        record.Beacon = {beaconLen, const_cast<uint8_t*>(entry->Beacon)};
        seen = entry->BeaconTime;
    } else {
        return;
    }
    record.Signal.Rssi = entry->Rssi;
    record.Signal.LinkQuality = MlmeInfoGetLinkQuality(adapter, entry->Rssi);
    // A stored beacon selects the operating channel, even when the probe response is the frame
    // reported. Without a beacon the listen channel is used.
    const uint8_t channel = beaconLen != 0 ? entry->OpChannel : entry->ListenChannel;
    record.Presence |= 0x4;
    record.Channel.ChannelNumber = channel;
    // The entry's band is derived from the channel number: 6 gives 2.4 GHz and 36 gives 5 GHz,
    // with 14 as the last channel of the lower band.
    record.Channel.BandId = channel > 14 ? WDI_BAND_ID_5000 : WDI_BAND_ID_2400;
    record.Presence |= 0x8;
    record.DeviceContext = adapter->BssDeviceContext;
    record.Age.HostTimestamp = seen;
    // The mark is passed on as it stands. The entry is const, so unlike WdiGeneratorBssEntry this
    // function does not set it.
    record.Age.Reported = entry->Reported;
    GenerateAndSend(adapter, os::wdi::kWdiMsgBssEntry, &record, nullptr,
                    static_cast<uint16_t>(port->PortNumber), nullptr,
                    NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST, 0, STATUS_SUCCESS, 1);
}

// Answers a set-power-state request in place: the TLVs are written into the OID request, so
// GenerateAndSend, which would indicate them, cannot be used. The caller gets the status of the
// generation or, if that succeeded, of the fill.
NTSTATUS WdiGeneratorSetPowerStateResponse(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    const os::wdi::WdiSetPowerStateResponse record{1};
    uint8_t* tlvs = nullptr;
    uint32_t length = 0;
    NTSTATUS status = os::wdi::TlvGenerate(os::wdi::kWdiMsgSetPowerStateResponse, &record,
                                           &adapter->TlvCtx, &tlvs, &length);
    if (status != STATUS_SUCCESS) return status;
    status = WdiEventFillQueryReply(adapter, request, tlvs, length);
    // Freed whatever the fill returned, as this function owns the stream once generation has
    // succeeded.
    os::wdi::TlvFreeGenerated(tlvs);
    return status;
}

const char* WdiSaeIndicationTypeName(uint32_t type) {
    // Indexed by the numeric type, so the order must follow the values of the SAE indication
    // types. Five names cover 0 to 4; a type of 5 or more gets the fallback text.
    static const char* const kNames[] = {
        "WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED",
        "WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE",
        "WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE",
        "WDI_SAE_INDICATION_TYPE_ERROR",
        "WDI_SAE_INDICATION_TYPE_CONFIRM_REQUEST_RESEND_REQUEST",
    };
    return type < std::size(kNames) ? kNames[type] : "***UNKNOWN TYPE***";
}

// Passes a step of the SAE exchange to the OS. The peer comes from the frame when it has a whole
// header, else from peerAddress, so a caller without a frame must supply the address. For a commit
// response it also updates the port's SAE state.
void WdiGeneratorEventIndicateSAE(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                                  uint32_t frameLength, const uint8_t* peerAddress, uint32_t type) {
    constexpr uint32_t kHeader = 24;
    if (adapter == nullptr || port == nullptr) return;
    const bool withFrame = frame != nullptr && frameLength >= kHeader;
    if (!withFrame && peerAddress == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "SAE indication without a peer");
        return;
    }
    os::wdi::WdiSaeIndication record{};
    std::memcpy(record.PeerAddress, withFrame ? frame + 10 : peerAddress, 6);
    record.IndicationType = type;
    // A frame of exactly 24 bytes counts as a frame but has no body: the count is 0 and the
    // pointer null.
    const os::wdi::TlvArray body{withFrame ? frameLength - kHeader : 0,
                                 withFrame && frameLength > kHeader
                                     ? const_cast<uint8_t*>(frame + kHeader)
                                     : nullptr};
    if (type == WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE && withFrame) {
        record.Presence |= os::wdi::WDI_SAE_IND_COMMIT_RESPONSE_PRESENT;
        record.CommitResponse = body;
        uint8_t containerLength = 0;
        // In this mode a commit response may carry a token container. Its length is kept on the
        // port; when none is found the stored length stays unchanged.
        if (port->SaeH2eMode.load() == 1 &&
            SaeFindTokenContainer(std::span<const uint8_t>(frame + kHeader, body.Count),
                                  &containerLength)) {
            port->SaePeerTokenContainerLength.store(containerLength);
            DBGPRINT(DBG_WDI, DBG_LVL_INFO, "Commit Response: token container of %u",
                     containerLength);
        }
    } else if (type == WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE && withFrame) {
        record.Presence |= os::wdi::WDI_SAE_IND_CONFIRM_RESPONSE_PRESENT;
        record.ConfirmResponse = body;
    } else if (type == WDI_SAE_INDICATION_TYPE_ERROR) {
        record.Presence |= os::wdi::WDI_SAE_IND_STATUS_PRESENT;
        record.Status = 3;
    }
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "SAE indication %s", WdiSaeIndicationTypeName(type));
    GenerateAndSend(adapter, os::wdi::kWdiMsgSaeIndication, &record, nullptr,
                    static_cast<uint16_t>(port->PortNumber), PendingTask(adapter).RequestId,
                    NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED, 0, STATUS_SUCCESS, 1);
}

// Passes a station's association request on an AP port to the OS. The request body is set even
// when empty, whereas the extra data is optional and gets its presence bit only when there is
// some. Both spans are borrowed and must stay valid until the call returns.
void WdiGeneratorEventApAssociationRequestReceived(AdapterContext* adapter, PortContext* port,
                                                   const uint8_t peer[6], uint8_t reassoc,
                                                   std::span<const uint8_t> requestBody,
                                                   std::span<const uint8_t> extra) {
    if (adapter == nullptr || port == nullptr || peer == nullptr) return;
    os::wdi::WdiApAssociationRequestReceived record{};
    std::memcpy(record.Request.Parameters.PeerMacAddress, peer, 6);
    record.Request.Parameters.IsReassociation = reassoc != 0 ? 1 : 0;
    record.Request.RequestFrame = {static_cast<uint32_t>(requestBody.size()),
                                   const_cast<uint8_t*>(requestBody.data())};
    if (!extra.empty()) {
        record.Presence |= os::wdi::WDI_AP_ASSOC_REQUEST_EXTRA_PRESENT;
        record.ExtraData = {static_cast<uint32_t>(extra.size()), const_cast<uint8_t*>(extra.data())};
    }
    WdiMessageHeader header{};
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    GenerateAndSend(adapter, os::wdi::kWdiMsgApAssociationRequestReceived, &record, &header,
                    header.PortId, nullptr,
                    NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, 0, STATUS_SUCCESS,
                    1);
}

// Completes the OS's task of sending an association response, with the frames exchanged and the
// caller's status. It does nothing unless that very task is pending, so it can be called after any
// response.
void WdiGeneratorApAssociationResponseComplete(AdapterContext* adapter, PortContext* port,
                                               const uint8_t peer[6], uint8_t reassoc,
                                               uint32_t authAlgorithm, uint32_t cipherAlgorithm,
                                               std::span<const uint8_t> responseBody,
                                               std::span<const uint8_t> requestBody,
                                               NDIS_STATUS status) {
    constexpr uint32_t kHeader = 24;
    if (adapter == nullptr || port == nullptr || peer == nullptr) return;
    // The pending flag and the OID are read under one hold of the lock, so that the flag of one
    // task is not paired with the OID of another.
    NdisAcquireSpinLock(&adapter->TaskLock);
    const bool pending = adapter->TaskCb.Pending.load() != 0 &&
                         adapter->TaskCb.CurrentTaskOid == OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE;
    NdisReleaseSpinLock(&adapter->TaskLock);
    // The driver's own answers complete no task.
    if (!pending) return;
    os::wdi::WdiApAssociationResponseComplete record{};
    std::memcpy(record.Parameters.PeerMacAddress, peer, 6);
    record.Parameters.IsReassociation = reassoc != 0 ? 1 : 0;
    record.Parameters.AuthAlgorithm = authAlgorithm;
    record.Parameters.CipherAlgorithm = cipherAlgorithm;
    if (!responseBody.empty()) {
        record.Presence |= os::wdi::WDI_AP_ASSOC_COMPLETE_RESPONSE_PRESENT;
        record.ResponseFrame = {static_cast<uint32_t>(responseBody.size()),
                                const_cast<uint8_t*>(responseBody.data())};
    }
    // Only a P2P group owner reports its beacon, without the MAC header. The length is capped at
    // the buffer size first, and a beacon of 24 bytes or less is left out.
    const uint32_t beaconLength = std::min<uint32_t>(port->BeaconLength, AP_BEACON_MAX);
    if (port->PortType == PORT_TYPE_P2P_GO && beaconLength > kHeader) {
        record.Presence |= os::wdi::WDI_AP_ASSOC_COMPLETE_BEACON_PRESENT;
        record.BeaconFrame = {beaconLength - kHeader, port->BeaconFrame + kHeader};
    }
    if (!requestBody.empty()) {
        record.Presence |= os::wdi::WDI_AP_ASSOC_COMPLETE_REQUEST_PRESENT;
        record.RequestFrame = {static_cast<uint32_t>(requestBody.size()),
                               const_cast<uint8_t*>(requestBody.data())};
    }
    uint32_t phy = adapter->AssocPhyType;
    record.ActivePhyTypes = {1, &phy};
    TaskIdentity task = PendingTask(adapter);
    task.Header.PortId = static_cast<uint16_t>(port->PortNumber);
    // The task's transaction ID and an unsolicited mark of 0 make this the completion of the task,
    // unlike the station's association result, which is sent with transaction 0.
    GenerateAndSend(adapter, os::wdi::kWdiMsgApAssociationResponseComplete, &record, &task.Header,
                    task.Header.PortId, task.RequestId,
                    NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE,
                    task.TransactionId, status, 0);
}
