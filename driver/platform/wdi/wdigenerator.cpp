#include "driver/platform/wdi/wdigenerator.h"

#include <cstring>
#include <iterator>

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdimain.h"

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
    if (generated != STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "%s: generate 0x%08x, nothing sent", message.Name,
                 static_cast<uint32_t>(generated));
        return generated;
    }
    WdiEventSendStatusIndicationEx(adapter, header, portId, requestId, code, transactionId,
                                   status, tlvs, length, unsolicited);
    os::wdi::TlvFreeGenerated(tlvs);
    return STATUS_SUCCESS;
}

struct TaskIdentity {
    WdiMessageHeader Header{};
    void* RequestId = nullptr;
    uint32_t TransactionId = 0;
};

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

void WdiGeneratorDeletePort(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    TaskIdentity task = PendingTask(adapter);
    WdiEventSendStatusIndicationEx(adapter, &task.Header, task.Header.PortId, task.RequestId,
                                   NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE,
                                   task.TransactionId, STATUS_SUCCESS, nullptr, 0, 0);
}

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

void WdiGeneratorSetRadioState(AdapterContext* adapter, NDIS_STATUS status) {
    if (adapter == nullptr) return;
    os::wdi::WdiRadioStatus record{adapter->Radio.Software, adapter->Radio.Hardware};
    GenerateAndSend(adapter, os::wdi::kWdiMsgRadioStatus, &record, nullptr,
                    os::wdi::kWdiPortIdAdapter, nullptr, NDIS_STATUS_WDI_INDICATION_RADIO_STATUS,
                    0, status, 1);
}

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
    std::memcpy(record.SenderAddress, frame + 10, 6);
    record.Channel = {channel, bandId};
    record.Body = {length - kHeader, const_cast<uint8_t*>(frame + kHeader)};
    if (record.Body.Count == 0) record.Body.Elements = nullptr;
    GenerateAndSend(adapter, os::wdi::kWdiMsgActionFrameReceived, &record, nullptr,
                    static_cast<uint16_t>(port->PortNumber), PendingTask(adapter).RequestId,
                    NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED, 0, STATUS_SUCCESS, 1);
}

NTSTATUS WdiGeneratorSetPowerStateResponse(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    const os::wdi::WdiSetPowerStateResponse record{1};
    uint8_t* tlvs = nullptr;
    uint32_t length = 0;
    NTSTATUS status = os::wdi::TlvGenerate(os::wdi::kWdiMsgSetPowerStateResponse, &record,
                                           &adapter->TlvCtx, &tlvs, &length);
    if (status != STATUS_SUCCESS) return status;
    status = WdiEventFillQueryReply(adapter, request, tlvs, length);
    os::wdi::TlvFreeGenerated(tlvs);
    return status;
}

const char* WdiSaeIndicationTypeName(uint32_t type) {
    static const char* const kNames[] = {
        "WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED",
        "WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE",
        "WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE",
        "WDI_SAE_INDICATION_TYPE_ERROR",
        "WDI_SAE_INDICATION_TYPE_CONFIRM_REQUEST_RESEND_REQUEST",
    };
    return type < std::size(kNames) ? kNames[type] : "***UNKNOWN TYPE***";
}
