// Received management frames: the station-side classifier, the filters of
// both port sides and the posting of a taken frame to the MLME ring.
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/wdi/oids.h"

namespace {

// Any one of these adapter flag bits is enough for MlmeEnqueueForRecv to refuse a frame before it
// looks at the ring.
constexpr uint32_t kRecvRefuseFlags = 0x40000142;
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint8_t kBandSixGhz = 3;
constexpr uint32_t kCertRegUnprotectedTeardown = 0x2;

// Frame subtypes (management type).
constexpr uint8_t kSubAssocReq = 0;
constexpr uint8_t kSubAssocRsp = 1;
constexpr uint8_t kSubReassocReq = 2;
constexpr uint8_t kSubReassocRsp = 3;
constexpr uint8_t kSubProbeReq = 4;
constexpr uint8_t kSubProbeRsp = 5;
constexpr uint8_t kSubBeacon = 8;
constexpr uint8_t kSubAtim = 9;
constexpr uint8_t kSubDisassoc = 10;
constexpr uint8_t kSubAuth = 11;
constexpr uint8_t kSubDeauth = 12;
constexpr uint8_t kSubAction = 13;
constexpr uint8_t kSubActionNoAck = 14;

// Shortest frame that carries the fields each kind is classified on.
constexpr size_t kMinReasonFrame = 26;   // reason code at 24
constexpr size_t kMinAuthFrame = 30;     // algorithm, sequence, status
constexpr size_t kMinActionFrame = 26;   // category, action
constexpr size_t kMinSaQueryFrame = 28;  // transaction id
// The byte after category (24) and action (25). kMinActionFrame ends just before it, so a frame
// that passed the classifier may still lack it and the reader has to test the length again.
constexpr size_t kDialogTokenOffset = 26;

constexpr uint8_t kCategoryDls = 2;
constexpr uint8_t kCategorySaQuery = 8;
constexpr uint8_t kCategoryVendor = 127;
constexpr uint8_t kPublicActionMsg = 4;
// Message id given to a public action frame whose dialog token is not the expected one. The
// classifier keeps category 19 away from this number, so only the renumbering in
// MlmeEnqueueForRecv yields it on a station-side port.
constexpr uint8_t kUnexpectedActionMsg = 19;
constexpr uint32_t kOtherCategoriesMsg = 13;
constexpr uint8_t kActionCodeGasComeback = 34;

// Port sub-states of access-point-like ports.
constexpr uint32_t kSubStateAp = 2;
constexpr uint32_t kSubStateGo = 3;
constexpr uint32_t kSubStateAdhoc = 4;

// Selects the classifier in MlmeEnqueueForRecv: these three sub-states go to ApMsgTypeSubst, every
// other value to MsgTypeSubst.
bool ApSide(const PortContext* port) {
    return port->PortSubState == kSubStateAp || port->PortSubState == kSubStateGo ||
           port->PortSubState == kSubStateAdhoc;
}

// Returns true so that a classification and its success are one return statement. In the
// station-side classifier the outputs are written only here, so after a false result they still
// hold what the caller put in.
bool Take(MlmeMachineId* machine, uint32_t* msgId, MlmeMachineId m, uint32_t msg) {
    *machine = m;
    *msgId = msg;
    return true;
}

// The false counterpart of Take: it leaves the outputs alone and traces the reason. Callers pass
// subtype 0xFF while the subtype has not been read from the frame.
bool NotTaken(uint8_t subtype, const char* why) {
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "received subtype %u not taken: %s", subtype, why);
    return false;
}

// A query counts as running while either of its two timers is pending, so the phase covered by the
// second timer also holds off a new start.
bool SaQueryRunning(const PortContext* port) {
    return port->PmfReqTimer.Pending.load() != 0 || port->PmfConfirmTimer.Pending.load() != 0;
}

// An unprotected deauthentication or disassociation on a link whose
// management frames are protected: anyone can send one, so it never ends the
// link. A unicast one with reason 6 or 7 starts an SA Query that asks the
// access point whether the association still stands; the rest are dropped.
bool UnprotectedTeardown(AdapterContext* adapter, PortContext* port, uint8_t subtype,
                         bool groupAddressed, uint16_t reason, MlmeMachineId* machine,
                         uint32_t* msgId) {
    // Tested before the reason code and the registry setting, so not even the certification
    // setting lets an unprotected group teardown through.
    if (groupAddressed) return NotTaken(subtype, "unprotected group teardown");
    if (reason != 6 && reason != 7) {
        // Certification set-ups need the station to obey such a frame; only
        // an administrator's explicit setting (off by default) lets it pass.
        if ((adapter->Registry.CertReg & kCertRegUnprotectedTeardown) != 0) {
            // The same machines and message ids that MsgTypeSubst gives an ordinary teardown, so
            // the receiving state machine handles it no differently.
            return subtype == kSubDeauth ? Take(machine, msgId, AUTH_RSP_STATE_MACHINE, 2)
                                         : Take(machine, msgId, ASSOC_STATE_MACHINE, 3);
        }
        return NotTaken(subtype, "unprotected teardown");
    }
    const bool associated = (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0;
    const uint32_t events = port->LinkEventBits.load();
    const bool linkGoing =
        (events & (LINK_EVENT_DISCONNECT_REQUESTED | LINK_EVENT_LINK_DOWN_DONE)) != 0;
    // The task OID alone proves nothing; the disconnect counts only while the task is also marked
    // pending.
    const bool disconnectPending = adapter->TaskCb.CurrentTaskOid == OID_WDI_TASK_DISCONNECT &&
                                   adapter->TaskCb.Pending.load() != 0;
    // An SA Query makes sense only on a standing association. If the link is not up, or is already
    // being taken down by the port's events or by a disconnect task of the OS, asking the access
    // point would only work against that teardown.
    if (!associated || linkGoing || disconnectPending) {
        return NotTaken(subtype, "unprotected teardown while the link goes");
    }
    if (SaQueryRunning(port)) return NotTaken(subtype, "SA Query already running");
    // Message 0 starts a query from the station's own side. Received SA Query frames are given
    // action + 1, that is 1 or 2, so none of them can be mistaken for this start.
    return Take(machine, msgId, SA_QUERY_STATE_MACHINE, 0);
}

}  // namespace

// Every condition has to hold: both ends advertise the management frame protection capability, the
// link uses CCMP or the SHA-256 authentication algorithm, and the pairwise key is installed. Until
// that key is in place the result is false, so a teardown during the handshake is still handled as
// an ordinary one.
bool MlmePmfInForce(const AdapterContext* adapter, const PortContext* port) {
    constexpr uint16_t kMfpCapable = 0x80;
    constexpr uint32_t kCipherCcmp = 4;
    constexpr uint32_t kAuthAlgorithmSha256 = 8;
    return (port->OwnRsnCapabilities & kMfpCapable) != 0 &&
           (port->ApRsnCapabilities & kMfpCapable) != 0 &&
           (port->Cipher.UnicastCipher == kCipherCcmp ||
            port->Cipher.AuthAlgorithm == kAuthAlgorithmSha256) &&
           adapter->PairwiseKeyInstalled.load() == 1;
}

// Maps a received management frame to a state machine and message id for ports that are not
// access-point-like. It only classifies and queues nothing; false means the frame is to be
// dropped. Example: frame control 0x00C0 gives type (0xC0 >> 2) & 3 = 0 and subtype (0xC0 >> 4) &
// 0xF = 12, a deauthentication, which goes to AUTH_RSP_STATE_MACHINE as message 2 unless the
// protection rules step in.
bool MsgTypeSubst(AdapterContext* adapter, PortContext* port, std::span<const uint8_t> frame,
                  MlmeMachineId* machine, uint32_t* msgId) {
    if (adapter == nullptr || port == nullptr || machine == nullptr || msgId == nullptr) {
        return false;
    }
    ByteReader r(frame);
    // This check covers the reads at offsets 0 and 4 below. Fields behind the header need the
    // separate length check in each case.
    if (!r.Has(0, MGMT_HEADER_LENGTH)) return NotTaken(0xFF, "shorter than a header");
    const uint16_t fc = r.U16(0);
    if (((fc >> 2) & 0x3) != 0) return NotTaken(0xFF, "not a management frame");
    const auto subtype = static_cast<uint8_t>((fc >> 4) & 0xF);
    // Bit 0 of the first byte of the receiver address marks a group address, broadcast included.
    const bool groupAddressed = (r.U8(4) & 0x01) != 0;
    switch (subtype) {
        case kSubAssocReq:
            return Take(machine, msgId, ASSOC_STATE_MACHINE, 4);
        case kSubAssocRsp:
            return Take(machine, msgId, ASSOC_STATE_MACHINE, 5);
        case kSubReassocReq:
            return Take(machine, msgId, ASSOC_STATE_MACHINE, 6);
        case kSubReassocRsp:
            return Take(machine, msgId, ASSOC_STATE_MACHINE, 7);
        case kSubProbeReq:
            return Take(machine, msgId, SYNC_STATE_MACHINE, SyncMsgPeerProbeReq);
        case kSubProbeRsp:
            return Take(machine, msgId, SYNC_STATE_MACHINE, SyncMsgPeerProbeRsp);
        case kSubBeacon:
            return Take(machine, msgId, SYNC_STATE_MACHINE, SyncMsgPeerBeacon);
        case kSubAtim:
            return Take(machine, msgId, SYNC_STATE_MACHINE, 5);
        case kSubDisassoc:
        case kSubDeauth: {
            if (!r.Has(0, kMinReasonFrame)) return NotTaken(subtype, "no reason code");
            // Only a teardown that lacks the protected bit on a link with protection in force
            // takes the strict path. Protected ones, and those on links without protection, fall
            // through to the ordinary mapping.
            if ((fc & kFcProtected) == 0 && MlmePmfInForce(adapter, port)) {
                return UnprotectedTeardown(adapter, port, subtype, groupAddressed, r.U16(24),
                                           machine, msgId);
            }
            return subtype == kSubDeauth ? Take(machine, msgId, AUTH_RSP_STATE_MACHINE, 2)
                                         : Take(machine, msgId, ASSOC_STATE_MACHINE, 3);
        }
        case kSubAuth: {
            if (!r.Has(0, kMinAuthFrame)) return NotTaken(subtype, "short authentication");
            const uint16_t seq = r.U16(26);
            // SaeAuth redirects the whole exchange. With SAE, sequence 1 (commit) becomes message
            // 1 and sequence 2 (confirm) message 3 of the SAE machine; otherwise odd numbers go to
            // the responding machine and even ones to the requesting machine.
            const bool sae = port->SaeAuth.load() == 1;
            if (seq == 1 || seq == 3) {
                return sae ? Take(machine, msgId, SAE_STATE_MACHINE, 1)
                           : Take(machine, msgId, AUTH_RSP_STATE_MACHINE, 1);
            }
            if (seq == 2 || seq == 4) {
                return sae ? Take(machine, msgId, SAE_STATE_MACHINE, 3)
                           : Take(machine, msgId, AUTH_STATE_MACHINE, 1);
            }
            return NotTaken(subtype, "authentication sequence");
        }
        case kSubAction:
        case kSubActionNoAck: {
            if (!r.Has(0, kMinActionFrame)) return NotTaken(subtype, "no category and action");
            // The top bit of the category is the standard's error mark on a returned action frame.
            // Masking it files such a frame under its own category: 0x84 becomes 4.
            const auto category = static_cast<uint8_t>(r.U8(24) & 0x7F);
            const uint8_t action = r.U8(25);
            if (category == kCategoryDls) {
                // Indexed by the DLS action, so 0, 1 and 2 become messages 1, 2 and 4. The range
                // check must stay ahead of the lookup, as the action byte comes straight from the
                // frame.
                static constexpr uint32_t kDlsMsg[] = {1, 2, 4};
                if (action > 2) return NotTaken(subtype, "DLS action");
                return Take(machine, msgId, DLS_STATE_MACHINE, kDlsMsg[action]);
            }
            if (category == kCategorySaQuery) {
                if (action > 1) return NotTaken(subtype, "SA Query action");
                if (!r.Has(0, kMinSaQueryFrame)) return NotTaken(subtype, "short SA Query");
                return Take(machine, msgId, SA_QUERY_STATE_MACHINE, action + 1u);
            }
            if (category == kCategoryVendor) return NotTaken(subtype, "vendor action");
            // Categories numbered like the action-frame machine's own
            // messages (14 to 17 and 19: Wi-Fi Direct send, send, time-out,
            // transmitted, answer in Sent) would let a frame from the air
            // pass for one of them: they share the bucket of the categories
            // it does not handle, as every category above 21 does.
            const bool ownNumber = (category >= 14 && category <= 17) || category == 19;
            // For the categories not handled above, the category number itself is the message id.
            // Category 4 becomes message 4, while 15 (one of the machine's own numbers) and 22
            // (above the range) both become 13.
            return Take(machine, msgId, ACTION_STATE_MACHINE,
                        category <= 21 && !ownNumber ? category : kOtherCategoriesMsg);
        }
        default:
            return NotTaken(subtype, "subtype");
    }
}

// Filters, classifies and copies one received frame into the MLME ring, then wakes the MLME
// thread. Classification runs without the ring lock, which is why the ring is tested for space
// twice. True means the frame has been copied and queued; on false nothing was queued.
bool MlmeEnqueueForRecv(AdapterContext* adapter, PortContext* port, uint8_t senderWlanIndex,
                        int8_t rssi0, int8_t rssi1, int8_t rssi2, uint32_t length,
                        const uint8_t* frame) {
    if (adapter == nullptr || port == nullptr || frame == nullptr) return false;
    const uint32_t flags = adapter->AdapterFlags.load();
    // The copy into the element's Body further down has no length check of its own and relies on
    // this limit.
    if ((flags & kRecvRefuseFlags) != 0 || length > MAX_MLME_MSG_LEN) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "MlmeEnqueueForRecv: refused, flags 0x%08x length %u",
                 flags & kRecvRefuseFlags, length);
        return false;
    }
    MlmeQueue* queue = &adapter->Mlme;
    NdisAcquireSpinLock(&queue->RingLock);
    // An early look that saves classifying a frame there is no room for. The answer can be out of
    // date as soon as the lock is released, so it reserves nothing.
    bool full = MlmeQueueIsFullForRecv(queue);
    NdisReleaseSpinLock(&queue->RingLock);
    if (full) {
        KeSetEvent(&adapter->MlmeThread.WorkEvent);  // let the handler drain the ring
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MlmeEnqueueForRecv: ring full for received frames");
        return false;
    }

    const std::span<const uint8_t> bytes(frame, length);
    MlmeMachineId machine = 0;
    uint32_t msgId = 0;
    // Read here with its own length guard because the beacon test on the access-point side needs
    // it; a frame shorter than two bytes gives 0 instead of reading past the end.
    const uint16_t fc = length >= 2 ? static_cast<uint16_t>(frame[0] | (frame[1] << 8)) : 0;
    const bool groupAddressed = length >= 5 && (frame[4] & 0x01) != 0;
    if (!ApSide(port)) {
        if (!MsgTypeSubst(adapter, port, bytes, &machine, &msgId)) return false;
        if (port->PortNumber == 0 && machine == SYNC_STATE_MACHINE && msgId == 9) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "probe request on port 0 dropped");
            return false;
        }
        // While the action machine is in state 1, a public action frame with a foreign dialog
        // token must not pass for the awaited answer. If token 5 is expected and 7 arrives,
        // message 4 becomes 19, unless the action byte is the exempted one. The length test has to
        // come before the read at offset 26, because classification guarantees only 26 bytes,
        // offsets 0 to 25.
        if (port->ActionMachine.CurrState == 1 && machine == ACTION_STATE_MACHINE &&
            msgId == kPublicActionMsg && length > kDialogTokenOffset &&
            frame[kDialogTokenOffset] != port->ExpectedActionDialogToken.load() &&
            frame[25] != kActionCodeGasComeback) {
            msgId = kUnexpectedActionMsg;
        }
        if (port->PortNumber != 0 && adapter->RecvBand.load() == kBandSixGhz && groupAddressed &&
            (msgId == 3 || msgId == 4)) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "group frame on 6 GHz dropped on port %u",
                     port->PortNumber);
            return false;
        }
    } else {
        const uint32_t mode = port->PortSubState;
        // The flag of the opposite role is still set, so the port is between two roles and the
        // frame cannot be assigned to either of them.
        if (((mode == kSubStateAp || mode == kSubStateAdhoc) && port->GoStarted.load() == 1) ||
            (mode == kSubStateGo && port->ApStarted.load() == 1)) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "port %u changes role: frame dropped",
                     port->PortNumber);
            return false;
        }
        if (!ApMsgTypeSubst(adapter, port, bytes, &machine, &msgId)) return false;
        // Message 0 passes only while the role that belongs to the port's sub-state runs. With any
        // other message id, beacons are dropped and the remaining frames go on to the ring.
        if (msgId == 0) {
            const bool roleRuns =
                mode == kSubStateGo ? port->GoStarted.load() == 1 : port->ApStarted.load() == 1;
            if (!roleRuns) return false;
        } else if (((fc >> 2) & 0x3) == 0 && ((fc >> 4) & 0xF) == kSubBeacon) {
            return false;
        }
    }

    NdisAcquireSpinLock(&queue->RingLock);
    // Repeated because other frames may have filled the ring during classification. This time the
    // lock is kept until the slot is claimed and filled, so the answer holds.
    if (MlmeQueueIsFullForRecv(queue)) {
        NdisReleaseSpinLock(&queue->RingLock);
        KeSetEvent(&adapter->MlmeThread.WorkEvent);
        return false;
    }
    MlmeQueueElement* element = MlmeQueueClaimSlot(queue);
    element->MachineId = machine;
    element->MsgId = msgId;
    element->Rssi[0] = rssi0;
    element->Rssi[1] = rssi1;
    element->Rssi[2] = rssi2;
    element->BodyLength = length;
    // Band and channel are stored with the frame because the adapter's values may have changed by
    // the time the MLME thread handles it.
    element->RecvBand = adapter->RecvBand.load();
    element->RecvChannel = adapter->RecvChannel.load();
    element->SenderWlanIndex = senderWlanIndex;
    element->PortIndex = port->PortNumber;
    element->TaskTag = 0;
    std::memcpy(element->Body, frame, length);
    // Stored last and with release order, so a reader that loads Valid with acquire order and sees
    // 1 also sees the finished fields and body. Setting it earlier could expose a half-filled
    // element.
    element->Valid.store(1, std::memory_order_release);
    NdisReleaseSpinLock(&queue->RingLock);
    KeSetEvent(&adapter->MlmeThread.WorkEvent);
    return true;
}
