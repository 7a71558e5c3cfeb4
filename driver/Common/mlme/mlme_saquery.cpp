/*
 * Asks the access point whether it still holds the association, and answers the same question when
 * the access point asks it. A start message sends a request and arms two timers: one brings about
 * repeats, the other sets the deadline. A matching response stops both and leaves the link up; if
 * the deadline passes first, the port roams or disconnects. Message handlers and timer callbacks
 * share SaQueryFinished, which is 0 while a query runs and 1 once it is decided. The transaction
 * id belongs to the adapter and should be seeded before the first request, otherwise the ids count
 * up from 1.
 */
#include "driver/Common/mlme/mlme_saquery.h"

#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

constexpr uint8_t kSubtypeAction = 13;
constexpr uint8_t kCategorySaQuery = 8;
// Bit 14 of the frame control field read low byte first, so 0x40 in the frame's second byte.
constexpr uint16_t kFcProtected = 0x4000;
// Clears bits 2 and 3, the frame type; type 0 is a management frame.
constexpr uint16_t kFcTypeMask = 0xFFF3;
constexpr uint32_t kSeqTokenMgmt = 3;
constexpr uint32_t kCallerSaQuery = 0xC12001;
// The two association states in which a response is still awaited; a peer's query gets no answer
// in them.
constexpr uint32_t kAssocWaitAssocRsp = 1;
constexpr uint32_t kAssocWaitReassocRsp = 2;

bool Connected(const PortContext* port) {
    return (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0;
}

void CancelQueryTimers(PortContext* port) {
    PlatformCancelTimer(&port->PmfReqTimer, nullptr);
    PlatformCancelTimer(&port->PmfConfirmTimer, nullptr);
}

}  // namespace

// Only the first call on an adapter seeds the id, because the exchange from 0 to 1 succeeds once.
// Later calls leave the running counter alone.
void PmfSaQuerySeedTransactionId(AdapterContext* adapter) {
    uint8_t expected = 0;
    if (!adapter->SaQueryIdSeeded.compare_exchange_strong(expected, 1)) return;
    uint8_t bytes[2] = {};
    // A guessable id would let a forged response keep a dead association;
    // without the system's random source the clock-seeded bytes still
    // avoid a fixed start.
    if (!MlmeSecureRandomBytes(bytes)) {
        bytes[0] = NextRandomByte(adapter);
        bytes[1] = NextRandomByte(adapter);
    }
    // Bytes 0x34 and 0x12 give 0x1234; the first request then carries 0x1235, since sending counts
    // up first.
    adapter->SaQueryTransactionId.store(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

// Builds and queues one SA Query frame to the current BSSID. The transactionId argument counts
// only for a response, which must echo the peer's id; a request replaces it with the next one.
NTSTATUS PmfSendSaQueryFrame(AdapterContext* adapter, PortContext* port, uint8_t action,
                             uint16_t transactionId) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t* block = nullptr;
    NTSTATUS status = MlmeAllocateMemoryEx(adapter, kCallerSaQuery, &block);
    if (status != STATUS_SUCCESS || block == nullptr) {
        return status != STATUS_SUCCESS ? status : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (action == SA_QUERY_ACTION_REQUEST) {
        // fetch_add returns the old value, so adding 1 gives the id now stored, the one a response
        // is compared with. After 65535 both wrap to 0.
        transactionId = static_cast<uint16_t>(adapter->SaQueryTransactionId.fetch_add(1) + 1);
    }
    std::span<uint8_t> frame(block, SA_QUERY_FRAME_LENGTH);
    FillMgmtMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), kSubtypeAction, 0,
                      port->CurrentBssid, port->CurrentBssid);
    ByteWriter w(frame);
    // The header is already filled in, so frame control is read back and changed rather than built
    // anew, which keeps its other bits.
    uint16_t fc = static_cast<uint16_t>(frame[0] | (frame[1] << 8)) & kFcTypeMask;
    if (MlmePmfInForce(adapter, port)) fc |= kFcProtected;
    w.U16(0, fc);
    w.U8(24, kCategorySaQuery);
    w.U8(25, action);
    w.U16(26, transactionId);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SA Query %s id %u on port %u",
             action == SA_QUERY_ACTION_REQUEST ? "request" : "response", transactionId,
             port->PortNumber);
    const uint8_t token = NextSeqToken(adapter, kSeqTokenMgmt, true);
    // The ring owns the block from here on, sent or not.
    return NdisCommonHifMiniportMMRequest(adapter, block, SA_QUERY_FRAME_LENGTH, token);
}

void PmfSaQueryStartAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    if ((adapter->AdapterFlags.load() & AF_SUSPENDED) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SA Query: not in D0, no query");
        return;
    }
    // The result is not checked: if sending fails, the timers still run and the request timer
    // leads to another attempt.
    PmfSendSaQueryFrame(adapter, port, SA_QUERY_ACTION_REQUEST, 0);
    port->SaQueryMachine.CurrState = SaQueryStateWaitRsp;
    // Must be 0 before the request timer is armed, because its callback gives up as soon as it
    // reads 1.
    port->SaQueryFinished.store(0);
    PlatformArmTimer(port, &port->PmfReqTimer, SA_QUERY_REQUEST_PERIOD_MS);
    MlmeEnqueue(adapter, port, SA_QUERY_STATE_MACHINE, SaQueryMsgArmConfirm, element->BodyLength, 0,
                element->Body);
}

// Sets the deadline for the whole query. The request timer re-arms only itself, so its repeats do
// not move this deadline.
void PmfSaQueryArmConfirmAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    PlatformArmTimer(port, &port->PmfConfirmTimer, SA_QUERY_CONFIRM_MS);
}

// Only the access point itself can end the query: the response must come
// from the current BSSID, be protected while management frames are, and
// carry the id of the latest request.
void PmfSaQueryPeerRspAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    ByteReader r(std::span<const uint8_t>(element->Body, element->BodyLength));
    // Guards the fixed offsets read below: the sender address at 10 to 15 and the id at 26 and 27.
    if (!r.Has(0, SA_QUERY_FRAME_LENGTH)) return;
    const uint16_t fc = r.U16(0);
    if (std::memcmp(element->Body + 10, port->CurrentBssid, 6) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "SA Query response from another sender ignored");
        return;
    }
    if ((fc & kFcProtected) == 0 && MlmePmfInForce(adapter, port)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "unprotected SA Query response ignored");
        return;
    }
    const uint16_t id = r.U16(26);
    // With requests 7 and 8 sent, a late answer to 7 is dropped and the query goes on.
    if (id != adapter->SaQueryTransactionId.load()) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SA Query response id %u is not the latest", id);
        return;
    }
    // Finished first: a request timer that fired meanwhile must not arm
    // itself again once the cancel below has passed it.
    port->SaQueryFinished.store(1);
    CancelQueryTimers(port);
    port->SaQueryMachine.CurrState = SaQueryStateIdle;
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SA Query answered: the association stands");
}

void PmfSaQueryPeerReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    ByteReader r(std::span<const uint8_t>(element->Body, element->BodyLength));
    if (!r.Has(0, SA_QUERY_FRAME_LENGTH)) return;
    const uint32_t assoc = port->AssocStateMachine.CurrState;
    if (assoc == kAssocWaitAssocRsp || assoc == kAssocWaitReassocRsp) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SA Query request during association: not answered");
        return;
    }
    // Echoes the peer's id and leaves the adapter's own counter untouched.
    PmfSendSaQueryFrame(adapter, port, SA_QUERY_ACTION_RESPONSE, r.U16(26));
}

// Keeps the query repeating: each run re-arms the timer, then posts a command instead of building
// the frame here. It ends once the query is decided, the port is no longer connected or the
// adapter is stopping.
void PmfReqTimeoutActionTimerCallback(void*, PortContext* port, PlatformTimer*, void*) {
    if (port == nullptr || port->Adapter == nullptr || !Connected(port)) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "SA Query request timer: port not connected");
        return;
    }
    AdapterContext* adapter = port->Adapter;
    if (port->SaQueryFinished.load() == 1 || AdapterStopping(adapter)) return;
    PlatformArmTimer(port, &port->PmfReqTimer, SA_QUERY_REQUEST_PERIOD_MS);
    // The answer (or the link's end) may have come between the look above
    // and the arming: its cancel then ran before there was anything to
    // cancel, so the query's end is looked at again.
    if (port->SaQueryFinished.load() == 1) {
        PlatformCancelTimer(&port->PmfReqTimer, nullptr);
        return;
    }
    ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_SA_QUERY, nullptr, 0);
}

void PmfConfirmTimeoutActionTimerCallback(void*, PortContext* port, PlatformTimer*, void*) {
    if (port == nullptr || port->Adapter == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "SA Query confirm timer: no port");
        return;
    }
    AdapterContext* adapter = port->Adapter;
    // Comes before the connection check so that a port that has already lost its link keeps no
    // query timer armed.
    CancelQueryTimers(port);
    if (!Connected(port)) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "SA Query confirm timer: port not connected");
        return;
    }
    // The request callback reads this on entry and again after arming, so the repeats end even if
    // it runs alongside.
    port->SaQueryFinished.store(1);
    if (AdapterStopping(adapter)) return;
    port->SaQueryMachine.CurrState = SaQueryStateIdle;
    MlmeCntlClearBssidRestriction(adapter);
    DBGPRINT(DBG_MLME, DBG_LVL_WARN, "SA Query unanswered: the link ends");
    // True means the roaming path has taken over the lost link, so no disconnect follows.
    if (LinkDownTriggerRoam(adapter, port)) return;
    // Code at DISPATCH_LEVEL must not wait, so there the disconnect is posted as a command; it is
    // called directly only below that level.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_DISCONNECT, nullptr, 0);
    } else {
        DisconnectRequest(adapter, port, 0);
    }
}

// Compares position by position, not as one number: true only when no byte of b is below the same
// byte of a. With a ending 00:02 and b ending 01:01 the result is false, because 01 is below 02 in
// the last place. Equal addresses give true.
bool MacAddrBytesGreaterOrEqual(const uint8_t a[6], const uint8_t b[6]) {
    for (int i = 0; i < 6; ++i) {
        if (b[i] < a[i]) return false;
    }
    return true;
}
