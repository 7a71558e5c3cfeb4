// Station authentication (machine 2) and the deauthentication sender.
#include "driver/Common/mlme/mlmeauth.h"

#include <cstring>

#include "driver/Common/ap/apwep.h"
#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmeconnect_steps.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

constexpr uint8_t kSubtypeAuth = 11;
constexpr uint8_t kSubtypeDeauth = 12;
// This is the Protected Frame bit of the 16-bit frame control field. The field goes out low byte
// first, so callers shift by 8 and set 0x40 in byte 1 of the frame.
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint32_t kMgmtTokenCounter = 3;
constexpr uint32_t kTimerSkipFlags = AF_HALTING | AF_SURPRISE_REMOVED;
constexpr uint32_t kCallerAuth = 0x00820000;

// Peers whose firmware wants fewer MCS.
constexpr uint8_t kReducedMcsOuis[][3] = {
    {0x00, 0x1E, 0x58}, {0x00, 0x00, 0x11}, {0x00, 0x03, 0x7F}, {0x00, 0x40, 0xF4}, {0x00, 0x1C, 0xF0}};

// Stores the value low byte first, the order of 802.11 fields, whatever the alignment of p: 0x0102
// becomes 02 01.
void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Ends the exchange: machine idle and the status to connection control.
void AuthEnd(AdapterContext* adapter, PortContext* port, uint16_t status) {
    port->AuthMachine.CurrState = AuthStateIdle;
    MlmePostCntlResult(adapter, port, CntlMsgAuthResult, status);
}

uint8_t* TakeBlock(AdapterContext* adapter, uint32_t line) {
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerAuth | line, &block) != STATUS_SUCCESS) return nullptr;
    return block;
}

// Hands the frame to the management ring, which gives the block back to the
// pool whether or not it was sent.
void SendFrame(AdapterContext* adapter, uint8_t* block, uint32_t length) {
    const uint8_t token = NextSeqToken(adapter, kMgmtTokenCounter, true);
    if (NdisCommonHifMiniportMMRequest(adapter, block, length, token) != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "management frame of %u bytes not sent", length);
    }
}

std::span<uint8_t, MGMT_HEADER_LENGTH> HeaderOf(uint8_t* block) {
    return std::span<uint8_t, MGMT_HEADER_LENGTH>(block, MGMT_HEADER_LENGTH);
}

// Decides whether an expired timer may still post. Both link flags must be set to hold it back.
// MlmeCntLinkUp sets them at separate steps and MlmeCntLinkDown clears them together, so a link
// that is only half up still gets its time-out.
bool AuthTimerMayPost(AdapterContext* adapter, PortContext* port) {
    if (port == nullptr || adapter == nullptr) return false;
    if ((adapter->AdapterFlags.load() & kTimerSkipFlags) != 0) return false;
    const uint32_t linked = PORT_FLAG_CONNECTED | PORT_FLAG_AP_ASSOC_ACCEPTED;
    if ((port->PortFlags.load() & linked) == linked) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "authentication timer after link up: nothing posted");
        return false;
    }
    return true;
}

// Builds, encrypts and sends the shared-key third frame. False without a
// usable key or memory (status 82 then).
uint16_t SendSharedKeyFrame3(AdapterContext* adapter, PortContext* port, const uint8_t sender[6],
                             const uint8_t challenge[AUTH_CHALLENGE_LEN]) {
    // The mask keeps the slot index within 0 to 3. A length of zero means that no key is set, and
    // the upper bound is checked before the length is used to form the key span.
    const auto& slot = port->GroupKeySlots[port->DefaultKeyIndex & 3];
    if (slot.KeyLength == 0 || slot.KeyLength > WEP_MAX_KEY_LENGTH) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "shared key: no default WEP key");
        return MLME_STATUS_INVALID_REQUEST;
    }
    uint8_t* block = TakeBlock(adapter, __LINE__);
    if (block == nullptr) return MLME_STATUS_NO_MEMORY;
    FillMgmtMacHeader(adapter, port, HeaderOf(block), kSubtypeAuth, 0, sender,
                      adapter->ConnectAttempt.TargetBssid);
    block[1] = static_cast<uint8_t>(block[1] | (kFcProtected >> 8));
    uint8_t* wep = block + MGMT_HEADER_LENGTH;
    if (!WepInitIvAndKey(adapter, std::span<const uint8_t>(slot.Key, slot.KeyLength),
                         port->DefaultKeyIndex, wep)) {
        // The block has not gone to SendFrame yet, so it is still owned here and must be given
        // back.
        MlmeFreeMemory(adapter, block);
        return MLME_STATUS_NO_MEMORY;
    }
    // Room for the six fixed bytes, the element's id and length, and the challenge: 136 bytes.
    // With the 4-byte WEP header in front and the 4-byte ICV behind, that makes the 144 of
    // AUTH_SHARED_FRAME3_BODY_LEN.
    uint8_t plain[6 + 2 + AUTH_CHALLENGE_LEN];
    PutU16(plain, AUTH_ALG_SHARED_KEY);
    PutU16(plain + 2, 3);
    PutU16(plain + 4, 0);
    plain[6] = kEidChallengeText;
    plain[7] = AUTH_CHALLENGE_LEN;
    std::memcpy(plain + 8, challenge, AUTH_CHALLENGE_LEN);
    uint8_t* body = wep + WEP_HEADER_LENGTH;
    // Neither encryption call takes the key: both work from what WepInitIvAndKey set up through
    // the adapter. The order therefore matters, with the data first and the ICV directly behind
    // it.
    WepEncryptData(adapter, plain, body, sizeof(plain));
    WepEncryptIcv(adapter, body + sizeof(plain));
    std::memset(plain, 0, sizeof(plain));
    SendFrame(adapter, block, MGMT_HEADER_LENGTH + AUTH_SHARED_FRAME3_BODY_LEN);
    return MLME_STATUS_SUCCESS;
}

}  // namespace

bool MlmePostCntlResult(AdapterContext* adapter, PortContext* port, uint32_t msgId, uint16_t status) {
    return MlmeEnqueue(adapter, port, MLME_CNTL_STATE_MACHINE, msgId, sizeof(status), 0, &status);
}

void MlmeFreeBlob(MlmeBlob* blob) {
    if (blob == nullptr) return;
    // The length handed back must be the one the block was allocated with, so Data and Length may
    // only change together. The reset below makes a second call on the same blob harmless.
    if (blob->Data != nullptr) FreeMemoryWithMetaData(blob->Data, blob->Length);
    *blob = MlmeBlob{};
}

bool MlmeSaveBlob(AdapterContext* adapter, MlmeBlob* blob, std::span<const uint8_t> bytes,
                  uint32_t tag) {
    // Saving nothing clears the blob and counts as success, so a false result means only that
    // memory ran out.
    if (bytes.empty()) {
        MlmeFreeBlob(blob);
        return true;
    }
    // The old value goes only once the new one has its memory.
    uint8_t* data = nullptr;
    if (ALLOC_MEM(adapter, &data, static_cast<uint32_t>(bytes.size()), tag) != STATUS_SUCCESS ||
        data == nullptr) {
        return false;
    }
    // Copying before the old block is freed also allows bytes to be a view into the blob being
    // replaced.
    std::memcpy(data, bytes.data(), bytes.size());
    MlmeFreeBlob(blob);
    blob->Data = data;
    blob->Length = static_cast<uint32_t>(bytes.size());
    return true;
}

// Once this has run, FtMdie and FtIe are empty, and MlmeAuthReqAction refuses a fast-transition
// request until they are filled again.
void MlmeAuthFreePortBlobs(PortContext* port) {
    if (port == nullptr) return;
    MlmeFreeBlob(&port->FtSavedAuthReq);
    MlmeFreeBlob(&port->FtSavedAuthRsp);
    MlmeFreeBlob(&port->FtMdie);
    MlmeFreeBlob(&port->FtIe);
    MlmeFreeBlob(&port->FtSecondAssocIe);
}

// A request takes the machine from idle to WaitSeq2. From there an open exchange ends on the
// second frame, while shared key moves on to WaitSeq4 for the fourth. Seven of the nine cells get
// an action. The other two, a peer frame or a time-out while idle, keep Drop, so a message that
// arrives after AuthEnd has no effect.
void AuthStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    if (machine == nullptr || table == nullptr) return;
    StateTableInit(machine, table, 3, 3, Drop, AuthStateIdle, 0);
    StateTableSetAction(machine, AuthStateIdle, AuthMsgRequest, MlmeAuthReqAction);
    StateTableSetAction(machine, AuthStateWaitSeq2, AuthMsgRequest, MlmeAuthReqWhileBusyAction);
    StateTableSetAction(machine, AuthStateWaitSeq2, AuthMsgPeerAuth,
                        MlmeAuthPeerAuthRspAtSeq2Action);
    StateTableSetAction(machine, AuthStateWaitSeq2, AuthMsgTimeout, MlmeAuthTimeoutAction);
    StateTableSetAction(machine, AuthStateWaitSeq4, AuthMsgRequest, MlmeAuthReqWhileBusyAction);
    StateTableSetAction(machine, AuthStateWaitSeq4, AuthMsgPeerAuth,
                        MlmeAuthPeerAuthRspAtSeq4Action);
    StateTableSetAction(machine, AuthStateWaitSeq4, AuthMsgTimeout, MlmeAuthTimeoutAction);
}

bool MlmeAuthReqSanity(AdapterContext*, const void* body, uint32_t length, uint8_t address[6],
                       uint32_t* timeout, uint16_t* algorithm) {
    if (body == nullptr || length < sizeof(AuthReqBody)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "authentication request of %u bytes refused", length);
        return false;
    }
    // The body is a plain byte buffer, so it is copied into a local structure rather than read
    // through a cast pointer. The outputs are filled before the check below and mean something
    // only when the result is true.
    AuthReqBody req;
    std::memcpy(&req, body, sizeof(req));
    std::memcpy(address, req.Addr, 6);
    *timeout = req.Timeout;
    *algorithm = req.Alg;
    // The lowest bit of the first address byte marks a group address: 01 as first byte is refused,
    // 02 passes.
    if (req.Alg > AUTH_ALG_FT || (req.Addr[0] & 1) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "authentication request refused: algorithm %u",
                 req.Alg);
        return false;
    }
    return true;
}

bool PeerAuthSanity(AdapterContext*, const uint8_t* frame, uint32_t length, uint8_t address[6],
                    uint16_t* algorithm, uint16_t* sequence, uint16_t* status,
                    uint8_t challenge[AUTH_CHALLENGE_LEN]) {
    if (frame == nullptr) return false;
    ByteReader r(std::span<const uint8_t>(frame, length));
    // The fixed reads below rely on this check: 30 bytes cover the 24-byte header and the three
    // 16-bit fields.
    if (!r.Has(0, AUTH_FRAME_MIN_LEN)) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "authentication frame of %u bytes dropped", length);
        return false;
    }
    // Offset 10 is the second address of the management header, the transmitter. Callers compare
    // it with the target BSSID.
    std::memcpy(address, r.Bytes(10, 6).data(), 6);
    *algorithm = r.U16(MGMT_HEADER_LENGTH);
    *sequence = r.U16(MGMT_HEADER_LENGTH + 2);
    *status = r.U16(MGMT_HEADER_LENGTH + 4);
    switch (*algorithm) {
        case AUTH_ALG_OPEN:
            if (*sequence == 1 || *sequence == 2) return true;
            break;
        case AUTH_ALG_SHARED_KEY:
            if (*sequence == 1 || *sequence == 4) return true;
            if (*sequence == 2 || *sequence == 3) {
                // A refusal carries no challenge; an accepted second frame
                // must carry exactly one of 128 bytes inside the frame.
                if (*status != 0) return true;
                // The element starts at offset 30 and takes 130 bytes, so an accepted second frame
                // needs at least 160. A shorter one yields an empty span, which is tested before
                // the id and length are read.
                const auto element = r.Bytes(MGMT_HEADER_LENGTH + 6, 2 + AUTH_CHALLENGE_LEN);
                if (element.empty() || element[0] != kEidChallengeText ||
                    element[1] != AUTH_CHALLENGE_LEN) {
                    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "challenge element missing or malformed");
                    return false;
                }
                std::memcpy(challenge, element.data() + 2, AUTH_CHALLENGE_LEN);
                return true;
            }
            break;
        // No sequence is checked for a fast transition here; MlmeAuthPeerAuthRspAtSeq2Action
        // itself insists on 2.
        case AUTH_ALG_FT:
            return true;
        default:
            break;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "authentication frame refused: algorithm %u sequence %u",
             *algorithm, *sequence);
    return false;
}

// Starts an exchange by sending frame 1. Each early failure goes through AuthEnd, so connection
// control gets a result for a refused request as well. On success nothing is posted yet: the
// answer or the timer does that later.
void MlmeAuthReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    uint8_t peer[6] = {};
    uint32_t timeout = 0;
    uint16_t alg = 0;
    if (!MlmeAuthReqSanity(adapter, element->Body, element->BodyLength, peer, &timeout, &alg)) {
        AuthEnd(adapter, port, MLME_STATUS_INVALID_REQUEST);
        return;
    }
    if (adapter->TxFailDisconnect == 1 && std::memcmp(peer, port->PreviousBssid, 6) == 0) {
        AuthEnd(adapter, port, MLME_STATUS_BUSY);
        return;
    }
    // A timer left over from an earlier exchange would otherwise end this one before its own time
    // is up.
    PlatformCancelTimer(&port->AuthTimer, nullptr);
    // The target and the algorithm are kept because the answer is handled in a later call: the
    // handlers for frames 2 and 4 accept only this sender, and the algorithm selects how the
    // exchange goes on.
    std::memcpy(adapter->ConnectAttempt.TargetBssid, peer, 6);
    adapter->ConnectAttempt.AuthAlgorithm = alg;
    // Cleared first so that the mark of an earlier peer does not stick. A peer starting with
    // 00:1E:58 sets it to 1.
    port->ReducedMcs = 0;
    for (const auto& oui : kReducedMcsOuis) {
        if (std::memcmp(peer, oui, 3) == 0) port->ReducedMcs = 1;
    }
    uint8_t* block = TakeBlock(adapter, __LINE__);
    if (block == nullptr) {
        AuthEnd(adapter, port, MLME_STATUS_NO_MEMORY);
        return;
    }
    uint8_t header[MGMT_HEADER_LENGTH];
    FillMgmtMacHeader(adapter, port, std::span<uint8_t, MGMT_HEADER_LENGTH>(header), kSubtypeAuth,
                      0, peer, peer);
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    // Algorithm, sequence 1 and status 0. For a fast transition the bytes are 02 00 01 00 00 00.
    uint8_t fixed[6];
    PutU16(fixed, alg);
    PutU16(fixed + 2, 1);
    PutU16(fixed + 4, 0);
    uint32_t length = 0;
    if (alg == AUTH_ALG_FT) {
        // A fast transition needs both saved elements and the port's FT mark. Without them no
        // frame is sent and the block is returned here.
        if (port->FtMdie.Data == nullptr || port->FtIe.Data == nullptr || port->FtInUse == 0) {
            MlmeFreeMemory(adapter, block);
            AuthEnd(adapter, port, MLME_STATUS_INVALID_REQUEST);
            return;
        }
        // One RSN element of length 38: the prefix with PMKID count 1, then
        // the PMK-R0 name.
        port->FtRsnPrefix[1] = 38;
        port->FtRsnPrefix[FT_RSN_PREFIX_LEN - 2] = 1;
        port->FtRsnPrefix[FT_RSN_PREFIX_LEN - 1] = 0;
        length = BuildFrameFromPieces(
            frame, &length,
            {{MGMT_HEADER_LENGTH, header},
             {sizeof(fixed), fixed},
             {FT_RSN_PREFIX_LEN, port->FtRsnPrefix},
             {PMKR0_NAME_LEN, port->PmkR0Name},
             {port->FtMdie.Length, port->FtMdie.Data},
             {port->FtIe.Length, port->FtIe.Data}});
        // The body is saved without its MAC header, and before SendFrame, because the block is no
        // longer ours after that. Testing for zero first also keeps the length subtraction from
        // wrapping.
        if (length == 0 ||
            !MlmeSaveBlob(adapter, &port->FtSavedAuthReq,
                          std::span<const uint8_t>(block + MGMT_HEADER_LENGTH,
                                                   length - MGMT_HEADER_LENGTH),
                          FT_POOL_TAG)) {
            MlmeFreeMemory(adapter, block);
            AuthEnd(adapter, port,
                    length == 0 ? MLME_STATUS_INVALID_REQUEST : MLME_STATUS_NO_MEMORY);
            return;
        }
    } else {
        // Open system and shared key begin with the same 30-byte frame; only the algorithm field
        // differs.
        std::memcpy(block, header, MGMT_HEADER_LENGTH);
        std::memcpy(block + MGMT_HEADER_LENGTH, fixed, sizeof(fixed));
        length = MGMT_HEADER_LENGTH + sizeof(fixed);
    }
    // SendFrame takes the block over and reports no failure to its caller. A frame that could not
    // be sent shows up as a time-out from the timer armed next.
    SendFrame(adapter, block, length);
    PlatformArmTimer(port, &port->AuthTimer, timeout);
    port->AuthMachine.CurrState = AuthStateWaitSeq2;
}

// Handles the second frame. Frames that do not belong to the exchange return early with timer and
// state untouched, so strays can neither end nor prolong it. After that, a refusal ends the
// exchange for any algorithm, and a success goes on by the algorithm that was asked for.
void MlmeAuthPeerAuthRspAtSeq2Action(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    uint8_t sender[6] = {};
    uint16_t alg = 0, seq = 0, status = 0;
    uint8_t challenge[AUTH_CHALLENGE_LEN] = {};
    if (!PeerAuthSanity(adapter, element->Body, element->BodyLength, sender, &alg, &seq, &status,
                        challenge)) {
        return;
    }
    if (std::memcmp(sender, adapter->ConnectAttempt.TargetBssid, 6) != 0 || seq != 2) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "authentication frame from another sender or sequence");
        return;
    }
    // A success answers only the algorithm that was asked for: one for
    // another (open for a fast transition, shared key for open) would end
    // the exchange on a frame that does not belong to it.
    if (status == 0 && alg != adapter->ConnectAttempt.AuthAlgorithm) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "authentication answer for algorithm %u (asked %u) dropped",
                 alg, adapter->ConnectAttempt.AuthAlgorithm);
        return;
    }
    // Cancelled only after all the filters have passed. Done earlier, a stray frame would stop the
    // timer and leave the machine waiting with nothing to end it.
    PlatformCancelTimer(&port->AuthTimer, nullptr);
    // Status 30 is not counted as a failure. The machine stays in WaitSeq2 and nothing is sent
    // again; a further second frame within 1034 ms decides, or else the timer does.
    if (status == 30) {
        PlatformArmTimer(port, &port->AuthTimer, AUTH_COMEBACK_MS);
        return;
    }
    // The peer's status is passed on unchanged as the result. The failure count is kept per BSS,
    // and MlmeCntLinkUp sets it back to zero for the BSS it connects to.
    if (status != 0) {
        FailBssEntry* fail = SetFailBssInfo(adapter, port);
        if (fail != nullptr) ++fail->AuthFailCount;
        AuthEnd(adapter, port, status);
        return;
    }
    switch (adapter->ConnectAttempt.AuthAlgorithm) {
        case AUTH_ALG_OPEN:
            AuthEnd(adapter, port, MLME_STATUS_SUCCESS);
            return;
        case AUTH_ALG_FT: {
            port->FtAuthenticated = 1;
            // Cannot wrap, since PeerAuthSanity has already required 30 bytes: a 160-byte frame
            // leaves a body of 136.
            const uint32_t bodyLength = element->BodyLength - MGMT_HEADER_LENGTH;
            if (!MlmeSaveBlob(adapter, &port->FtSavedAuthRsp,
                              std::span<const uint8_t>(element->Body + MGMT_HEADER_LENGTH,
                                                       bodyLength),
                              FT_POOL_TAG)) {
                AuthEnd(adapter, port, MLME_STATUS_NO_MEMORY);
                return;
            }
            // No result is posted on this path. The saved response is in place before the
            // association parameters are asked for, and the machine stays in WaitSeq2 under a
            // fresh 200 ms timer.
            MlmeCntlFT2ndAssocParamRequest(adapter, port);
            PlatformArmTimer(port, &port->AuthTimer, AUTH_TIMEOUT_MS);
            return;
        }
        case AUTH_ALG_SHARED_KEY: {
            if (alg != AUTH_ALG_SHARED_KEY) {
                AuthEnd(adapter, port, MLME_STATUS_INVALID_REQUEST);
                return;
            }
            const uint16_t result = SendSharedKeyFrame3(adapter, port, sender, challenge);
            std::memset(challenge, 0, sizeof(challenge));
            if (result != MLME_STATUS_SUCCESS) {
                AuthEnd(adapter, port, result);
                return;
            }
            // The fourth frame gets its own 200 ms, independent of the time-out in the request.
            // The state moves only after frame 3 was built and handed over; on failure AuthEnd has
            // already made the machine idle.
            PlatformArmTimer(port, &port->AuthTimer, AUTH_TIMEOUT_MS);
            port->AuthMachine.CurrState = AuthStateWaitSeq4;
            return;
        }
        default:
            AuthEnd(adapter, port, MLME_STATUS_INVALID_REQUEST);
            return;
    }
}

void MlmeAuthPeerAuthRspAtSeq4Action(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    uint8_t sender[6] = {};
    uint16_t alg = 0, seq = 0, status = 0;
    uint8_t challenge[AUTH_CHALLENGE_LEN] = {};
    if (!PeerAuthSanity(adapter, element->Body, element->BodyLength, sender, &alg, &seq, &status,
                        challenge)) {
        return;
    }
    // PeerAuthSanity lets sequence 4 through without a challenge element, so the challenge buffer
    // stays unused here. Anything but the target's shared-key frame 4 leaves the timer running.
    if (std::memcmp(sender, adapter->ConnectAttempt.TargetBssid, 6) != 0 ||
        alg != AUTH_ALG_SHARED_KEY || seq != 4) {
        return;
    }
    PlatformCancelTimer(&port->AuthTimer, nullptr);
    if (status != 0) {
        FailBssEntry* fail = SetFailBssInfo(adapter, port);
        if (fail != nullptr) ++fail->AuthFailCount;
    }
    AuthEnd(adapter, port, status);
}

// A request during an exchange does not start a new one, and it also gives up the running one,
// because AuthEnd makes the machine idle. A timer still armed then finds no action in idle, or is
// cancelled by the next accepted request.
void MlmeAuthReqWhileBusyAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    AuthEnd(adapter, port, MLME_STATUS_BUSY);
}

// Ends the exchange without a retry. Unlike a refusal by the peer, a time-out does not raise
// AuthFailCount.
void MlmeAuthTimeoutAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    AuthEnd(adapter, port, MLME_STATUS_TIMEOUT);
}

// Changes no state itself: it only queues a message, and the state table decides what the time-out
// means by the time it is handled.
void AuthTimeoutTimer(void*, PortContext* port, PlatformTimer*, void*) {
    if (port == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    if (!AuthTimerMayPost(adapter, port)) return;
    MlmeEnqueue(adapter, port, AUTH_STATE_MACHINE, AuthMsgTimeout, 0, 0, nullptr);
}

// A bad port index or an empty port slot returns false with no result posted. Past that check a
// result is posted in each case, also when no memory was left for the frame. DisconnectRequest
// calls this once for each ad hoc peer.
bool MlmeSendDeauth(AdapterContext* adapter, uint32_t portIndex, const MlmeDeauthRequest& request) {
    if (adapter == nullptr || portIndex >= MAX_PORT_NUM || adapter->Ports[portIndex] == nullptr) {
        return false;
    }
    PortContext* port = adapter->Ports[portIndex];
    uint16_t status = MLME_STATUS_SUCCESS;
    uint8_t* block = TakeBlock(adapter, __LINE__);
    if (block == nullptr) {
        status = MLME_STATUS_NO_MEMORY;
    } else {
        FillMgmtMacHeader(adapter, port, HeaderOf(block), kSubtypeDeauth, 0, request.Addr,
                          adapter->ConnectAttempt.TargetBssid);
        // With management frame protection in force only the header bit is set here; the reason
        // code is written to the block in plain form.
        if (MlmePmfInForce(adapter, port)) {
            block[1] = static_cast<uint8_t>(block[1] | (kFcProtected >> 8));
        }
        // The body is just the reason code, low byte first, so the frame is 26 bytes long.
        PutU16(block + MGMT_HEADER_LENGTH, request.Reason);
        SendFrame(adapter, block, MGMT_HEADER_LENGTH + 2);
    }
    // A deauthentication also abandons a running authentication exchange. The return value tells
    // whether the result was queued, not whether the frame went out.
    port->AuthMachine.CurrState = AuthStateIdle;
    return MlmePostCntlResult(adapter, port, CntlMsgDeauthResult, status);
}
