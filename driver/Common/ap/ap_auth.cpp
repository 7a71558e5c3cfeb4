/*
 * Answers the authentication frames of clients joining the access point and takes out clients that
 * deauthenticate. A first frame ends any association the sender still had, finds or creates its
 * table entry, and is answered with success for open system or with a challenge for shared key.
 * The third shared-key frame is decrypted with the WEP key and compared with the challenge kept in
 * the port, which holds one challenge for all its clients. AssocState becomes 1 once
 * authentication has succeeded, and each change of PeerState is followed by an update of the
 * firmware's station record.
 */
#include "driver/Common/ap/ap_auth.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/Common/ap/ap_disassoc.h"
#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/ap/ap_sanity.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/ap/apwep.h"
#include "driver/Common/common.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/wdi/oids.h"

namespace {

constexpr uint32_t kCallerApAuth = 0x00C20000;
constexpr uint32_t kMgmtTokenCounter = 3;
constexpr uint8_t kSubtypeAuth = 11;
constexpr uint16_t kAlgOpen = 0;
constexpr uint16_t kAlgShared = 1;
constexpr uint32_t kAuthModeShared = 2;
constexpr uint32_t kAuthModeWpsShared = 0x80000004;
constexpr uint32_t kInternalCmdPeerAuth = 0x10000029;
constexpr uint32_t kPeerStateIdle = 1;
constexpr uint32_t kPeerStateAuthenticated = 2;
constexpr uint32_t kAssociated = 2;
constexpr size_t kHeader = MGMT_HEADER_LENGTH;
constexpr size_t kAuthBody = 6;

// Sends a built frame from an MLME block; the ring gives the block back.
void Send(AdapterContext* adapter, uint8_t* block, uint32_t length) {
    const uint8_t token = NextSeqToken(adapter, kMgmtTokenCounter, true);
    if (NdisCommonHifMiniportMMRequest(adapter, block, length, token) != STATUS_SUCCESS) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "authentication answer not sent");
    }
}

// The block comes back with only its MAC header written. The caller adds the body behind it and
// passes the block to Send, after which it must not touch it again.
uint8_t* FrameBlock(AdapterContext* adapter, PortContext* port, const uint8_t to[6]) {
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerApAuth, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "authentication answer: no MLME block");
        return nullptr;
    }
    FillMgmtMacHeader(adapter, port, std::span<uint8_t, MGMT_HEADER_LENGTH>(block, kHeader),
                      kSubtypeAuth, 0, to, port->CurrentBssid);
    return block;
}

// The three fields go out low byte first: shared key, sequence 2, status 0 becomes 01 00 02 00 00
// 00.
void PutBody(uint8_t* at, uint16_t algorithm, uint16_t sequence, uint16_t status) {
    const uint16_t v[3] = {algorithm, sequence, status};
    for (int i = 0; i < 3; ++i) {
        at[2 * i] = static_cast<uint8_t>(v[i]);
        at[2 * i + 1] = static_cast<uint8_t>(v[i] >> 8);
    }
}

// Both modes take the shared-key exchange, but the idle action refuses open system only for
// kAuthModeShared, so a port in the other mode accepts either algorithm.
bool SharedKeyPort(const PortContext* port) {
    return port->Cipher.AuthAlgorithm == kAuthModeShared ||
           port->Cipher.AuthAlgorithm == kAuthModeWpsShared;
}

// The port's default WEP key: the one the OS installed as default, else
// the port's own slot.
std::span<const uint8_t> DefaultWepKey(const AdapterContext* adapter, const PortContext* port) {
    const DefaultWepCopy& copy = adapter->DefaultWep;
    // The copy counts only with its marker set and a length from 1 to the size of its key buffer;
    // otherwise the port's slot is used.
    if (copy.Marker == WEP_COPY_VALID && copy.Length != 0 && copy.Length <= sizeof copy.Key) {
        return {copy.Key, copy.Length};
    }
    // The mask keeps the index within the four WEP key slots, so 5 would select slot 1. A slot
    // with length 0 yields an empty key.
    const auto& slot = port->GroupKeySlots[port->DefaultKeyIndex & 3];
    return {slot.Key, std::min<size_t>(slot.KeyLength, sizeof slot.Key)};
}

bool ScanRunning(const AdapterContext* adapter) {
    return (adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0;
}

bool DisconnectPending(AdapterContext* adapter) {
    // The lock makes the pending flag and the task's OID be read as one pair, so the flag of one
    // task is not matched with the OID of another.
    NdisAcquireSpinLock(&adapter->TaskLock);
    const bool pending = adapter->TaskCb.Pending.load() != 0 &&
                         adapter->TaskCb.CurrentTaskOid == OID_WDI_TASK_DISCONNECT;
    NdisReleaseSpinLock(&adapter->TaskLock);
    return pending;
}

// Takes a peer out: its firmware station record (updated as idle, then
// removed), its pending frames and its entry.
void RemovePeer(AdapterContext* adapter, PortContext* port, MacTableEntry* entry) {
    // The address and both indexes are copied out first because the last call resets the entry
    // they come from. Callers must not use the entry after this returns.
    uint8_t address[6];
    std::memcpy(address, entry->Addr, 6);
    const uint8_t wlanIndex = entry->WlanIndex;
    const uint8_t staRec = entry->StaRecIndex;
    entry->PeerState = kPeerStateIdle;
    ZqCmdSendStaRecUpdate(adapter, port, entry, nullptr);
    ZqCmdSendStaRecRemove(adapter, 0, staRec, port->BssIndex);
    PlatformIndicateTxAbortPendingPacketsByPeerAddr(adapter, port->PortNumber, address);
    MacTableDeleteAndResetEntry(adapter, port, wlanIndex, address, 1);
}

// The sender's entry, a new one for a newcomer; none when the table is
// full, and the newcomer is told so (status 17), as stations expect.
MacTableEntry* TakeEntry(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                         uint16_t algorithm) {
    // Looking up before inserting lets a client that repeats its first frame keep its entry and
    // WLAN index instead of taking a second one.
    MacTableEntry* entry = MacTableLookup(adapter, port, address);
    if (entry == nullptr) entry = MacTableInsertEntry(adapter, port, address, 1);
    if (entry == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "authentication: no free entry");
        ApAuthPeerAuthSimpleRspGenAndSend(adapter, port, address, algorithm, 2,
                                          AP_AUTH_STATUS_NO_ROOM);
    }
    return entry;
}

// An entry may be reused by a client that was already known, so block-ack state left under its
// WLAN index is torn down before the new exchange.
void TearBlockAck(AdapterContext* adapter, PortContext* port, const MacTableEntry* entry) {
    BATableTearRECEntry(adapter, port, 0, entry->TxWlanIndex, 1);
    BATableTearORIEntry(adapter, port, 0, entry->TxWlanIndex, 1, 1);
}

void SuccessTail(AdapterContext* adapter, PortContext* port, MacTableEntry* entry) {
    // The new state is written before the update is sent, since the update is given the entry
    // itself.
    entry->PeerState = kPeerStateAuthenticated;
    ZqCmdSendStaRecUpdate(adapter, port, entry, nullptr);
    // Until it associates, the client holds its entry for a short time only.
    ApHoldPendingClient(adapter, port, entry);
}

// The challenge of a shared-key exchange: 128 bytes from the system's
// random source, so that nobody on the air can predict it.
bool SendChallenge(AdapterContext* adapter, PortContext* port, const uint8_t to[6]) {
    if (!MlmeSecureRandomBytes(std::span<uint8_t>(port->ChallengeText))) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "no random challenge: no answer");
        return false;
    }
    // Ties the challenge to one station. A later challenge overwrites both text and address, so
    // AnswerThird accepts an answer only from the station challenged last.
    std::memcpy(port->ChallengeAddr, to, 6);
    uint8_t* block = FrameBlock(adapter, port, to);
    if (block == nullptr) return false;
    PutBody(block + kHeader, kAlgShared, 2, AP_AUTH_STATUS_SUCCESS);
    // The element adds 2 header bytes and 128 bytes of text to the 6-byte body, 136 bytes behind
    // the MAC header.
    block[kHeader + kAuthBody] = kEidChallengeText;
    block[kHeader + kAuthBody + 1] = AP_CHALLENGE_LENGTH;
    std::memcpy(block + kHeader + kAuthBody + 2, port->ChallengeText, AP_CHALLENGE_LENGTH);
    Send(adapter, block, kHeader + kAuthBody + 2 + AP_CHALLENGE_LENGTH);
    return true;
}

// The answer to the third frame, for a frame whose challenge was read
// (matched) or that could not be (a wrong key).
void AnswerThird(AdapterContext* adapter, PortContext* port, const uint8_t from[6],
                 bool protectedFrame, const uint8_t* challenge) {
    MacTableEntry* entry = MacTableLookup(adapter, port, from);
    // Also catches a repeated third frame after a success: the address was zeroed then, so the
    // repeat gets the unspecified status and the client's entry stays untouched.
    if (entry == nullptr || std::memcmp(from, port->ChallengeAddr, 6) != 0) {
        ApAuthPeerAuthSimpleRspGenAndSend(adapter, port, from, kAlgShared, 4,
                                          AP_AUTH_STATUS_UNSPECIFIED);
        return;
    }
    // The right text is not enough: it must have arrived encrypted, because that is what proves
    // the client holds the key. A null challenge stands for a frame that could not be decrypted or
    // carried none.
    if (protectedFrame && challenge != nullptr &&
        std::memcmp(challenge, port->ChallengeText, AP_CHALLENGE_LENGTH) == 0) {
        ApAuthPeerAuthSimpleRspGenAndSend(adapter, port, from, kAlgShared, 4,
                                          AP_AUTH_STATUS_SUCCESS);
        entry->AuthProgress = 2;
        entry->AssocState = 1;
        SuccessTail(adapter, port, entry);
        // A challenge is good for one answer.
        std::memset(port->ChallengeAddr, 0, 6);
        return;
    }
    // The entry goes with the refusal, so the client has to begin again with a first frame and
    // gets a new challenge.
    ApAuthPeerAuthSimpleRspGenAndSend(adapter, port, from, kAlgShared, 4,
                                      AP_AUTH_STATUS_CHALLENGE);
    RemovePeer(adapter, port, entry);
}

}  // namespace

// The sequence is the one of the answer, not of the frame received: 2 for a first frame, 4 for a
// third. Without a block nothing is sent and the caller is not told.
void ApAuthPeerAuthSimpleRspGenAndSend(AdapterContext* adapter, PortContext* port,
                                       const uint8_t to[6], uint16_t algorithm,
                                       uint16_t sequence, uint16_t status) {
    if (adapter == nullptr || port == nullptr || to == nullptr) return;
    uint8_t* block = FrameBlock(adapter, port, to);
    if (block == nullptr) return;
    PutBody(block + kHeader, algorithm, sequence, status);
    Send(adapter, block, kHeader + kAuthBody);
}

void ApAuthPeerAuthAtAuthRspIdleAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element == nullptr) return;
    if (ScanRunning(adapter)) return;
    // The length is capped at MAX_MLME_MSG_LEN, which is also the size of the decryption buffer
    // below.
    const std::span<const uint8_t> received(element->Body,
                                            std::min<uint32_t>(element->BodyLength,
                                                               MAX_MLME_MSG_LEN));
    if (received.size() < kHeader) return;
    const bool protectedFrame = (received[1] & 0x40) != 0;
    uint8_t from[6];
    // Bytes 10 to 15 hold the transmitter address. The header is never encrypted, so the sender is
    // known even when decryption fails.
    std::memcpy(from, received.data() + 10, 6);

    // Only the third frame of shared key is protected, with the default
    // WEP key: it is decrypted here, and a frame whose ICV does not hold
    // was sent under another key.
    uint8_t clear[MAX_MLME_MSG_LEN];
    std::span<const uint8_t> frame = received;
    bool wrongKey = false;
    if (protectedFrame) {
        if (!SharedKeyPort(port)) return;
        uint32_t plain = 0;
        // The clear header is put in front of the decrypted body, so the sanity check sees the
        // same layout as for an unprotected frame.
        std::memcpy(clear, received.data(), kHeader);
        if (WepDecryptBody(DefaultWepKey(adapter, port), received.subspan(kHeader),
                           std::span<uint8_t>(clear + kHeader, sizeof clear - kHeader), &plain)) {
            frame = std::span<const uint8_t>(clear, kHeader + plain);
        } else {
            DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "shared key: third frame of %zu bytes fails its ICV",
                     received.size());
            wrongKey = true;
        }
    }
    ApAuthInfo info;
    // A frame under a wrong key has no readable body, so parsing is skipped and info stays
    // unfilled. It still passes the access list and disconnect checks, and must leave through the
    // wrongKey branch before info is used.
    if (!wrongKey && !ApSanityPeerAuthSanity(adapter, frame, &info)) return;
    if (!ApCheckAccessControlList(adapter, from)) return;
    if (DisconnectPending(adapter)) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "authentication while a disconnect runs: ignored");
        return;
    }
    if (wrongKey) {
        AnswerThird(adapter, port, from, true, nullptr);
        return;
    }

    if (info.Sequence == 1) {
        if (MacTableEntry* known = MacTableLookup(adapter, port, from); known != nullptr) {
            uint8_t wlan = known->WlanIndex;
            ZQEnqueueInternalCmd(adapter, port, kInternalCmdPeerAuth, &wlan, 1);
            // A client that is known but was neither accepted nor associated keeps its entry, and
            // TakeEntry finds it again below. Otherwise the entry is removed here and TakeEntry
            // inserts a new one, so known must not be used past this block.
            if (known->Accepted != 0 || known->AssocState == kAssociated) {
                // A client that authenticates again starts afresh: its
                // association ended with the new authentication, so the OS
                // that accepted it hears of it (once: the entry goes), and
                // its doze state goes with it.
                port->PortFlags.fetch_and(~PORT_FLAG_AP_ASSOC_ACCEPTED);
                if (known->Accepted != 0) {
                    APPlatformIndicateDisassociationStatus(
                        adapter, port, from, AP_DISASSOC_BY_PEER_DISASSOC + AP_REASON_INACTIVITY,
                        kCallerApAuth);
                }
                // The doze state is dropped while the entry still exists; RemovePeer resets it.
                ApPsForget(adapter, port, known);
                RemovePeer(adapter, port, known);
            }
        }
    }

    const uint16_t alg = info.Algorithm;
    if (info.Sequence == 1 && alg == kAlgShared) {
        if (!SharedKeyPort(port)) {
            ApAuthPeerAuthSimpleRspGenAndSend(adapter, port, from, alg, 2,
                                              AP_AUTH_STATUS_ALGORITHM);
            return;
        }
        MacTableEntry* entry = TakeEntry(adapter, port, from, alg);
        if (entry == nullptr) return;
        // AuthProgress 3 with AssocState 0 marks an exchange waiting for its third frame;
        // AnswerThird moves them to 2 and 1 when the challenge matches. Open system needs no third
        // frame and sets AssocState to 1 at once.
        entry->AuthProgress = 3;
        entry->AssocState = 0;
        TearBlockAck(adapter, port, entry);
        if (SendChallenge(adapter, port, from)) SuccessTail(adapter, port, entry);
        return;
    }
    if (info.Sequence == 1 && alg == kAlgOpen) {
        if (port->Cipher.AuthAlgorithm == kAuthModeShared) {
            ApAuthPeerAuthSimpleRspGenAndSend(adapter, port, from, alg, 2,
                                              AP_AUTH_STATUS_ALGORITHM);
            return;
        }
        MacTableEntry* entry = TakeEntry(adapter, port, from, alg);
        if (entry == nullptr) return;
        entry->AuthProgress = 1;
        entry->AssocState = 1;
        TearBlockAck(adapter, port, entry);
        ApAuthPeerAuthSimpleRspGenAndSend(adapter, port, from, alg, 2, AP_AUTH_STATUS_SUCCESS);
        SuccessTail(adapter, port, entry);
        return;
    }
    if (info.Sequence == 3 && alg == kAlgShared) {
        AnswerThird(adapter, port, from, protectedFrame,
                    info.ChallengePresent ? info.Challenge : nullptr);
        return;
    }
    // The answer carries the next sequence number: an open-system frame with sequence 3 is refused
    // with sequence 4. No entry is created for it.
    ApAuthPeerAuthSimpleRspGenAndSend(adapter, port, from, alg,
                                      static_cast<uint16_t>(info.Sequence + 1),
                                      AP_AUTH_STATUS_SEQUENCE);
}

void ApAuthPeerDeauthReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element == nullptr) return;
    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength,
                                                            MAX_MLME_MSG_LEN));
    uint8_t from[6];
    uint16_t reason = 0;
    if (!ApSanityPeerDeauthSanity(adapter, frame, from, &reason)) return;
    // The WLAN index the frame arrived under is tried first, but it counts only if the entry's
    // address equals the sender's; otherwise the address alone decides.
    MacTableEntry* entry = MlmeSyncMacTabMatchedWlanIdx(port, element->SenderWlanIndex);
    if (entry == nullptr || std::memcmp(entry->Addr, from, 6) != 0) {
        entry = MacTableLookup(adapter, port, from);
    }
    if (entry == nullptr || entry->WlanIndex >= MAX_LEN_OF_MAC_TABLE) return;
    DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "client deauthenticated, reason %u", reason);
    port->PortFlags.fetch_and(~PORT_FLAG_AP_ASSOC_ACCEPTED);
    // The OS hears that an associated client left.
    if (entry->AssocState == 2) {
        APPlatformIndicateDisassociationStatus(adapter, port, from,
                                               AP_DISASSOC_BY_PEER_DEAUTH + reason, kCallerApAuth);
    }
    // The OS was told first, while the entry could still show whether the client was associated;
    // from here on its state is torn down.
    ApPsForget(adapter, port, entry);
    RemovePeer(adapter, port, entry);
}
