/*
 * Takes a port's link down when its access point sends a deauthentication or disassociation frame.
 * Both actions go through TeardownTarget, which parses the frame and demands that the port is
 * connected and the sender is its current BSS; otherwise they return with no state changed. An
 * accepted frame then leads to the bookkeeping (cached PMKIDs, the lost BSSID, the connection
 * phase) and last to LinkDownAndIndicate, which drops the link and reports to the OS. The
 * bookkeeping runs first, while CurrentBssid still names the access point being lost.
 */
#include "driver/Common/mlme/mlme_deauth.h"

#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/kernel/clock.h"

namespace {

// The 24-byte header puts the reason code in bytes 24 and 25, so 26 is the shortest length at
// which the read at offset 24 stays inside the frame.
constexpr uint32_t kReasonFrameLength = 26;  // header and reason code
constexpr uint32_t kCertRegRecordLostBssid = 0x2;
constexpr uint32_t kCallerPeerDeauth = 104;
constexpr uint32_t kCallerPeerDisassoc = 103;

// Sender and reason are optional outputs, written only on success; after a false return they hold
// whatever the caller had in them.
bool TeardownSanity(AdapterContext* adapter, const char* what, const uint8_t* frame,
                    uint32_t length, uint8_t sender[6], uint16_t* reason) {
    if (frame == nullptr || length < kReasonFrameLength) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "%s of %u bytes dropped", what, length);
        return false;
    }
    ByteReader r(std::span<const uint8_t>(frame, length));
    if ((frame[4] & 0x01) != 0 && adapter != nullptr && adapter->Ports[0] != nullptr &&
        !MlmePmfInForce(adapter, adapter->Ports[0])) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "group-addressed %s", what);
    }
    if (sender != nullptr) std::memcpy(sender, frame + 10, 6);
    if (reason != nullptr) *reason = r.U16(24);
    return true;
}

// The part both actions share: the frame must come from the port's access
// point while the port is connected.
PortContext* TeardownTarget(AdapterContext* adapter, MlmeQueueElement* element, const char* what,
                            bool disassoc, uint16_t* reason) {
    PortContext* port = MlmePortOf(adapter, element);
    uint8_t sender[6];
    const bool ok =
        disassoc ? PeerDisassocSanity(adapter, element->Body, element->BodyLength, sender, reason)
                 : PeerDeauthSanity(adapter, element->Body, element->BodyLength, sender, reason);
    // This test must stay ahead of the address compare: sender is uninitialized when the sanity
    // check failed.
    if (!ok || port == nullptr) return nullptr;
    const bool connected = (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0;
    if (!connected || std::memcmp(sender, port->CurrentBssid, 6) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "%s ignored (port %s, sender not the BSS)", what,
                 connected ? "connected" : "not connected");
        return nullptr;
    }
    return port;
}

// The adapter's count decides for both stores: at zero the function leaves at once, otherwise the
// port's record and the adapter's table, valid flags and count are cleared together.
void ClearPmkids(AdapterContext* adapter, PortContext* port) {
    if (adapter->PmkidCount == 0) return;
    std::memset(port->PmkidRecord, 0, sizeof(port->PmkidRecord));
    adapter->PmkidCount = 0;
    for (PmkidEntry& slot : adapter->PmkidTable) slot = PmkidEntry{};
    std::memset(adapter->PmkidValid, 0, sizeof(adapter->PmkidValid));
}

// Call it before LinkDownAndIndicate, as both actions do, so that the BSSID is saved from a port
// that is still connected.
void RecordLoss(AdapterContext* adapter, PortContext* port) {
    std::memcpy(port->LostBssid, port->CurrentBssid, 6);
    adapter->PeerInitiatedLoss.store(1);
}

void LinkDownAndIndicate(AdapterContext* adapter, PortContext* port, uint32_t wdiStatus,
                         uint32_t caller) {
    uint8_t bssid[6];
    // The indication comes after the link-down, so it gets this copy and does not depend on what
    // the link-down leaves in CurrentBssid.
    std::memcpy(bssid, port->CurrentBssid, 6);
    MlmeCntLinkDown(adapter, port, 1);
    adapter->LastLinkLossTime.store(os::Clock::SystemTime());
    // A disconnect already under way reports its own end; a second indication here would tell the
    // OS twice about one loss. The link is down and the loss time stored in either case.
    if (port->DisconnectInProgress.load() != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "teardown during a disconnect: it reports itself");
        return;
    }
    PlatformIndicateDisassociation(adapter, port, bssid, wdiStatus, caller);
}

}  // namespace

bool PeerDeauthSanity(AdapterContext* adapter, const uint8_t* frame, uint32_t length,
                      uint8_t sender[6], uint16_t* reason) {
    return TeardownSanity(adapter, "deauthentication", frame, length, sender, reason);
}

bool PeerDisassocSanity(AdapterContext* adapter, const uint8_t* frame, uint32_t length,
                        uint8_t sender[6], uint16_t* reason) {
    return TeardownSanity(adapter, "disassociation", frame, length, sender, reason);
}

void MlmeAuthRspPeerDeauthAction(AdapterContext* adapter, MlmeQueueElement* element) {
    uint16_t reason = 0;
    PortContext* port = TeardownTarget(adapter, element, "deauthentication", false, &reason);
    if (port == nullptr) return;
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "deauthenticated by the AP, reason %u", reason);
    adapter->ConnectionPhase = 1;
    ClearPmkids(adapter, port);
    // Here the loss is recorded only for a station port with bit 0x2 set in CertReg; the
    // disassociation action needs just the station port.
    if (port->PortType == PORT_TYPE_STATION &&
        (adapter->Registry.CertReg & kCertRegRecordLostBssid) != 0) {
        RecordLoss(adapter, port);
    }
    LinkDownAndIndicate(adapter, port, WDI_ASSOC_STATUS_PEER_DEAUTHENTICATED, kCallerPeerDeauth);
}

void MlmeAssocPeerDisassocAction(AdapterContext* adapter, MlmeQueueElement* element) {
    uint16_t reason = 0;
    PortContext* port = TeardownTarget(adapter, element, "disassociation", true, &reason);
    if (port == nullptr) return;
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "disassociated by the AP, reason %u", reason);
    if (port->PortType == PORT_TYPE_STATION) {
        ClearPmkids(adapter, port);
        RecordLoss(adapter, port);
    }
    adapter->ConnectionPhase = 1;
    // Disassociation also puts the association machine back to state 0, which the deauthentication
    // action leaves untouched.
    port->AssocStateMachine.CurrState = 0;
    LinkDownAndIndicate(adapter, port, WDI_ASSOC_STATUS_PEER_DISASSOCIATED, kCallerPeerDisassoc);
}
