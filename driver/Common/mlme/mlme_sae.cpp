// The SAE authentication machine. No secret passes through here: the OS
// computes every field, the driver only puts them into frames and passes the
// access point's frames back.
#include "driver/Common/mlme/mlme_sae.h"

#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeassoc_types.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/wdigenerator.h"

namespace {

constexpr uint8_t kSubtypeAuth = 11;
constexpr uint32_t kSeqTokenMgmt = 3;
constexpr uint32_t kResendAfterRejectMs = 1000;
constexpr uint32_t kDefaultPeriodMs = 2000;
constexpr uint16_t kOpenSystem = 0;
constexpr uint32_t kOweFallbackTimeoutMs = 200;
constexpr uint16_t kAuthResultTimeout = 16;
constexpr uint32_t kCallerCommit = 0xC14001;
constexpr uint32_t kCallerConfirm = 0xC14002;
constexpr uint32_t kCallerResend = 0xC14003;
constexpr uint32_t kCommitFixed = 8;      // algorithm, sequence, status, group
constexpr uint32_t kConfirmFixed = 8;     // algorithm, sequence, status, send-confirm
constexpr uint32_t kContainerHeader = 3;  // id 255, length, extension 93
constexpr uint32_t kTokenMax = 255 - 1;   // the element's length byte counts the extension id

// Token-container element headers: the one used when the access point's
// container held exactly this token, and the one for any other token. Both
// carry the length the element really has, so that the frame stays
// well-formed whatever the access point sent.
constexpr uint8_t kContainerSameToken[kContainerHeader] = {kEidExtension, 0,
                                                           kEidExtAntiCloggingTokenContainer};
constexpr uint8_t kContainerOtherToken[kContainerHeader] = {kEidExtension, 0,
                                                            kEidExtAntiCloggingTokenContainer};

// Which optional part a commit frame carries; this also fixes where that part stands among the
// scalar and the element.
enum class CommitLayout { Plain, Token, TokenContainer, RejectedGroups };

// A token takes precedence, and h2e decides whether it travels bare or in a container element.
// Rejected groups count only with h2e at 1 and no token; without h2e they are left out and the
// layout is Plain.
CommitLayout LayoutOf(uint32_t h2e, bool token, bool rejected) {
    if (token) return h2e == 1 ? CommitLayout::TokenContainer : CommitLayout::Token;
    if (h2e == 1 && rejected) return CommitLayout::RejectedGroups;
    return CommitLayout::Plain;
}

void CancelSaeTimer(PortContext* port) {
    PlatformCancelTimer(&port->SaeTimer, nullptr);
}

// A period of 0 stands for the configured one, so callers pass a number only when they need
// another wait.
void ArmSaeTimer(AdapterContext* adapter, PortContext* port, uint32_t ms) {
    PlatformArmTimer(port, &port->SaeTimer, ms != 0 ? ms : MlmeSaePeriodMs(adapter));
}

// Hands a frame to the management ring, which owns the block from here on,
// sent or not.
void SendFrame(AdapterContext* adapter, uint8_t* block, uint32_t length) {
    const uint8_t token = NextSeqToken(adapter, kSeqTokenMgmt, true);
    if (NdisCommonHifMiniportMMRequest(adapter, block, length, token) != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "SAE: frame of %u bytes not sent", length);
    }
}

// Writes the six bytes common to commit and confirm. Callers pass an eight-byte array and fill the
// last two themselves with the group or the send-confirm counter.
void WriteAuthFixed(uint8_t* at, uint16_t sequence, uint16_t status) {
    ByteWriter w(std::span<uint8_t>(at, 6));
    w.U16(0, SAE_AUTH_ALGORITHM);
    w.U16(2, sequence);
    w.U16(4, status);
}

// The receive actions accept frames only from TargetBssid, and the commit one passes a reply to
// the OS only if this algorithm is set, so both must be in place before a frame goes out.
void SetConnectTarget(AdapterContext* adapter, const uint8_t peer[6]) {
    std::memcpy(adapter->ConnectAttempt.TargetBssid, peer, 6);
    adapter->ConnectAttempt.AuthAlgorithm = SAE_AUTH_ALGORITHM;
}

void PostAuthResult(AdapterContext* adapter, PortContext* port, uint16_t status) {
    MlmeEnqueue(adapter, port, MLME_CNTL_STATE_MACHINE, CntlMsgAuthResult, sizeof(status), 0,
                &status);
}

}  // namespace

uint32_t MlmeSaePeriodMs(const AdapterContext* adapter) {
    const uint32_t ms = adapter->Registry.SaeTO;
    return ms != 0 ? ms : kDefaultPeriodMs;
}

// ---------------------------------------------------------------- the request message

uint32_t SaeBuildMessageBody(std::span<uint8_t, MAX_MLME_MSG_LEN> body, SaeParams params,
                             std::span<const uint8_t> scalar, std::span<const uint8_t> element,
                             std::span<const uint8_t> token, std::span<const uint8_t> rejected,
                             std::span<const uint8_t> confirm) {
    // Offsets count from the end of SaeParams, in the order placed here. A 32-byte scalar and a
    // 64-byte element with no token get offsets 0, 32 and 96, and a body of sizeof(SaeParams) +
    // 96. The sum is 64 bits wide so that large lengths cannot wrap below the size test. A result
    // of 0 means the message does not fit.
    uint64_t offset = 0;
    auto place = [&](SaeByteArray& a, std::span<const uint8_t> bytes) {
        a.Offset = static_cast<uint32_t>(offset);
        a.Length = static_cast<uint32_t>(bytes.size());
        offset += bytes.size();
    };
    place(params.Scalar, scalar);
    place(params.Element, element);
    place(params.AntiCloggingToken, token);
    place(params.RejectedGroups, rejected);
    place(params.Confirm, confirm);
    // The total is known before a byte is copied.
    if (offset > body.size() - sizeof(SaeParams)) return 0;
    // params is the function's own copy, now holding the offsets, so the caller's record stays
    // untouched.
    std::memcpy(body.data(), &params, sizeof(SaeParams));
    uint8_t* data = body.data() + sizeof(SaeParams);
    for (auto [a, bytes] :
         {std::pair{&params.Scalar, scalar}, std::pair{&params.Element, element},
          std::pair{&params.AntiCloggingToken, token}, std::pair{&params.RejectedGroups, rejected},
          std::pair{&params.Confirm, confirm}}) {
        // An empty span may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(data + a->Offset, bytes.data(), bytes.size());
    }
    return static_cast<uint32_t>(sizeof(SaeParams) + offset);
}

// Checks all five ranges against the bytes that follow the record, so that a caller may afterwards
// use any of them. On a range failure params has already been overwritten and must not be used.
bool SaeReadMessageBody(std::span<const uint8_t> body, SaeParams* params) {
    if (params == nullptr || body.size() < sizeof(SaeParams)) return false;
    std::memcpy(params, body.data(), sizeof(SaeParams));
    const uint64_t data = body.size() - sizeof(SaeParams);
    for (const SaeByteArray* a : {&params->Scalar, &params->Element, &params->AntiCloggingToken,
                                  &params->RejectedGroups, &params->Confirm}) {
        // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and
        // pass.
        if (static_cast<uint64_t>(a->Offset) + a->Length > data) return false;
    }
    return true;
}

// Returns a view into the body, not a copy, so it is valid only as long as the queue element's
// body is. An absent array and a bad range both come back as an empty span.
std::span<const uint8_t> SaeMessageBytes(std::span<const uint8_t> body, const SaeByteArray& a) {
    if (a.Length == 0 || body.size() < sizeof(SaeParams)) return {};
    const auto data = body.subspan(sizeof(SaeParams));
    if (static_cast<uint64_t>(a.Offset) + a.Length > data.size()) return {};
    return data.subspan(a.Offset, a.Length);
}

// Works out the frame size from lengths alone, before a block is taken; 0 means the commit must be
// refused. It shares LayoutOf with the sender, so both agree on which optional part counts. For
// group 19 with a 32-byte token in a container, the sum is the MAC header + 8 + 32 + 64 + 3 + 32.
uint32_t SaeCommitFrameLength(uint32_t h2e, uint32_t scalar, uint32_t element, uint32_t token,
                              uint32_t rejected, bool tokenPresent, bool rejectedPresent) {
    uint64_t total = MGMT_HEADER_LENGTH + kCommitFixed + uint64_t{scalar} + element;
    switch (LayoutOf(h2e, tokenPresent, rejectedPresent)) {
        case CommitLayout::Plain:
            break;
        case CommitLayout::Token:
            total += token;
            break;
        case CommitLayout::TokenContainer:
            // The container's length byte holds the token plus one for the extension id, so 254
            // token bytes give 255, the most a byte can hold.
            if (token > kTokenMax) return 0;
            total += kContainerHeader + token;
            break;
        case CommitLayout::RejectedGroups:
            total += rejected;
            break;
    }
    return total <= MAX_MLME_MSG_LEN ? static_cast<uint32_t>(total) : 0;
}

uint32_t SaeConfirmFrameLength(uint32_t confirm) {
    const uint64_t total = MGMT_HEADER_LENGTH + kConfirmFixed + uint64_t{confirm};
    return total <= MAX_MLME_MSG_LEN ? static_cast<uint32_t>(total) : 0;
}

// ---------------------------------------------------------------- frame checks

bool MlmeSaeAuthReqSanity(AdapterContext*, const uint8_t* body, uint32_t length,
                          uint8_t peerAddress[6], uint16_t* algorithm) {
    if (body == nullptr || length < sizeof(SaeParams)) return false;
    SaeParams params;
    std::memcpy(&params, body, sizeof(params));
    // Copied out before the group-address test, so a refused request may still have filled
    // peerAddress.
    if (peerAddress != nullptr) std::memcpy(peerAddress, params.PeerAddress, 6);
    if (algorithm != nullptr) *algorithm = SAE_AUTH_ALGORITHM;
    if ((params.PeerAddress[0] & 0x01) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "SAE request for a group address refused");
        return false;
    }
    return true;
}

// Fills the outputs before judging the frame: the commit receiver needs algorithm, sequence and
// status of a refused frame to see why the access point refused. Only a null or too short frame
// leaves them unwritten.
bool PeerSAEAuthSanity(AdapterContext*, PortContext* port, const uint8_t* frame, uint32_t length,
                       uint8_t sender[6], uint16_t* algorithm, uint16_t* sequence,
                       uint16_t* status) {
    if (frame == nullptr || length < SAE_AUTH_FIXED_LENGTH) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "authentication frame of %u bytes dropped", length);
        return false;
    }
    ByteReader r(std::span<const uint8_t>(frame, length));
    // Offset 10 is the second address of an 802.11 management header, the transmitter; the
    // authentication fields begin at 24, after the header.
    if (sender != nullptr) std::memcpy(sender, frame + 10, 6);
    const uint16_t alg = r.U16(24);
    const uint16_t seq = r.U16(26);
    const uint16_t st = r.U16(28);
    if (algorithm != nullptr) *algorithm = alg;
    if (sequence != nullptr) *sequence = seq;
    if (status != nullptr) *status = st;
    const uint32_t h2e = port != nullptr ? port->SaeH2eMode.load() : 0;
    bool ok = false;
    if (alg == 0) {
        ok = seq == 1 || seq == 2;
    } else if (alg == 1) {
        ok = seq >= 1 && seq <= 4;
    } else if (alg == SAE_AUTH_ALGORITHM) {
        if (seq == 1) {
            // A first SAE frame passes with status 0, or with the hash-to-element status if the
            // port runs in that mode. Other statuses, such as a token demand, make it refused, and
            // the commit receiver sorts them out. A second frame passes whatever its status.
            ok = st == 0 || (h2e == 1 && st == SAE_STATUS_HASH_TO_ELEMENT);
        } else {
            ok = seq == 2;
        }
    }
    if (!ok) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO,
                 "authentication algorithm %u sequence %u status %u refused", alg, seq, st);
    }
    return ok;
}

// The body starts at the algorithm field, without the MAC header. The group at offset 6 tells how
// long the scalar and element are, and so where elements begin: for group 19 at 8 + 96 = 104. The
// length reported through lengthByte includes the extension id, so a 32-byte token gives 33.
bool SaeFindTokenContainer(std::span<const uint8_t> body, uint8_t* lengthByte) {
    ByteReader r(body);
    if (!r.Has(0, kCommitFixed)) return false;
    const uint16_t group = r.U16(6);
    uint32_t fields = 0;  // scalar and element of the group
    switch (group) {
        case 19:
            fields = 32 + 64;
            break;
        case 20:
            fields = 48 + 96;
            break;
        case 21:
            fields = 66 + 132;
            break;
        default:
            break;
    }
    if (fields != 0) {
        bool found = false;
        WalkElements(body, kCommitFixed + fields, [&](uint8_t id, std::span<const uint8_t> b) {
            // The walk has to stop at the first hit, because a further element would overwrite
            // found.
            found = id == kEidExtension && !b.empty() && b[0] == kEidExtAntiCloggingTokenContainer;
            if (found && lengthByte != nullptr) *lengthByte = static_cast<uint8_t>(b.size());
            return !found;
        });
        return found;
    }
    // With an unknown group the start of the elements cannot be computed, so each position after
    // the fixed fields is tried for an extension id followed, two bytes on, by the container's
    // number.
    for (size_t i = kCommitFixed; r.Has(i, 3); ++i) {
        if (r.U8(i) == kEidExtension && r.U8(i + 2) == kEidExtAntiCloggingTokenContainer) {
            if (lengthByte != nullptr) *lengthByte = r.U8(i + 1);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- machine

void MlmeSAESendCommitRequest(AdapterContext* adapter, MlmeQueueElement* element) {
    // Turns the OS's commit into a frame, keeps a copy for one resend, sends it and starts the
    // timer. Failures up to the sending put the machine back to idle. From the allocation on, each
    // way out must either free the block or hand it to SendFrame.
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    StateMachine& m = port->SaeMachine;
    const std::span<const uint8_t> body(element->Body, element->BodyLength);
    uint8_t peer[6];
    SaeParams p;
    if (!MlmeSaeAuthReqSanity(adapter, element->Body, element->BodyLength, peer, nullptr) ||
        !SaeReadMessageBody(body, &p)) {
        m.CurrState = SaeStateIdle;
        return;
    }
    // Stopped only once the request has proved valid, so the previous step's timer cannot expire
    // while the new frame is being built.
    CancelSaeTimer(port);
    SetConnectTarget(adapter, peer);

    const uint32_t h2e = port->SaeH2eMode.load();
    const bool tokenPresent = (p.CommitFlags & SAE_COMMIT_TOKEN_PRESENT) != 0;
    const bool rejectedPresent = (p.CommitFlags & SAE_COMMIT_REJECTED_GROUPS_PRESENT) != 0;
    const CommitLayout layout = LayoutOf(h2e, tokenPresent, rejectedPresent);
    const auto scalar = SaeMessageBytes(body, p.Scalar);
    const auto elem = SaeMessageBytes(body, p.Element);
    const auto token = SaeMessageBytes(body, p.AntiCloggingToken);
    const auto rejected = SaeMessageBytes(body, p.RejectedGroups);
    // Checked before memory is taken, and with the lengths from the record, which
    // SaeReadMessageBody has already matched to the body.
    if (SaeCommitFrameLength(h2e, p.Scalar.Length, p.Element.Length, p.AntiCloggingToken.Length,
                             p.RejectedGroups.Length, tokenPresent, rejectedPresent) == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "SAE commit would not fit a frame: refused");
        m.CurrState = SaeStateIdle;
        return;
    }

    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerCommit, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        m.CurrState = SaeStateIdle;
        return;
    }
    uint8_t header[MGMT_HEADER_LENGTH];
    FillMgmtMacHeader(adapter, port, std::span<uint8_t, MGMT_HEADER_LENGTH>(header), kSubtypeAuth,
                      0, peer, peer);
    uint8_t fixed[kCommitFixed];
    WriteAuthFixed(fixed, 1, h2e == 1 ? SAE_STATUS_HASH_TO_ELEMENT : 0);
    // The group goes out low byte first: group 19 becomes 0x13, 0x00.
    fixed[6] = static_cast<uint8_t>(p.FiniteCyclicGroup);
    fixed[7] = static_cast<uint8_t>(p.FiniteCyclicGroup >> 8);

    uint8_t container[kContainerHeader] = {};
    if (layout == CommitLayout::TokenContainer) {
        // Reading the length also clears it, so one container from the access point is compared
        // with one commit at most.
        const uint8_t peerLength = port->SaePeerTokenContainerLength.exchange(0);
        std::memcpy(container,
                    peerLength == token.size() + 1 ? kContainerSameToken : kContainerOtherToken,
                    kContainerHeader);
        if (peerLength != token.size() + 1) {
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SAE token container: AP length %u, token %zu",
                     peerLength, token.size());
        }
        // The templates have 0 here; the real length must be set before the frame is built. A
        // 32-byte token gives 33.
        container[1] = static_cast<uint8_t>(1 + token.size());
    }

    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    uint32_t length = 0;
    switch (layout) {
        case CommitLayout::Plain:
            BuildFrameFromPieces(frame, &length,
                                 {{MGMT_HEADER_LENGTH, header},
                                  {kCommitFixed, fixed},
                                  {static_cast<uint32_t>(scalar.size()), scalar.data()},
                                  {static_cast<uint32_t>(elem.size()), elem.data()}});
            break;
        case CommitLayout::Token:
            // A bare token stands between the group and the scalar, whereas the container further
            // down follows the element. The receiver finds the fields by position, so the order of
            // the pieces matters.
            BuildFrameFromPieces(frame, &length,
                                 {{MGMT_HEADER_LENGTH, header},
                                  {kCommitFixed, fixed},
                                  {static_cast<uint32_t>(token.size()), token.data()},
                                  {static_cast<uint32_t>(scalar.size()), scalar.data()},
                                  {static_cast<uint32_t>(elem.size()), elem.data()}});
            break;
        case CommitLayout::TokenContainer:
            BuildFrameFromPieces(frame, &length,
                                 {{MGMT_HEADER_LENGTH, header},
                                  {kCommitFixed, fixed},
                                  {static_cast<uint32_t>(scalar.size()), scalar.data()},
                                  {static_cast<uint32_t>(elem.size()), elem.data()},
                                  {kContainerHeader, container},
                                  {static_cast<uint32_t>(token.size()), token.data()}});
            break;
        case CommitLayout::RejectedGroups:
            BuildFrameFromPieces(frame, &length,
                                 {{MGMT_HEADER_LENGTH, header},
                                  {kCommitFixed, fixed},
                                  {static_cast<uint32_t>(scalar.size()), scalar.data()},
                                  {static_cast<uint32_t>(elem.size()), elem.data()},
                                  {static_cast<uint32_t>(rejected.size()), rejected.data()}});
            break;
    }
    // A length of 0 means no frame was built. The block has not reached the ring yet, so it is
    // freed here.
    if (length == 0) {
        MlmeFreeMemory(adapter, block);
        m.CurrState = SaeStateIdle;
        return;
    }

    // Saved before sending: the ring owns the block once it has it.
    if (length < SAE_SAVED_COMMIT_SIZE) {
        std::memcpy(port->SaeSavedCommit, block, length);
        port->SaeSavedCommitLength = length;
        port->SaeCommitResent = 0;
    } else {
        port->SaeSavedCommitLength = 0;
        port->SaeCommitResent = 1;  // too long to keep: no resend
    }

    // The toggle makes plain commits alternate once an OWE port is involved: one is sent and sets
    // it to 1, the next finds 1, sets it to 0 and is not sent. It belongs to the adapter, not the
    // port, and the compare-and-exchange lets one commit alone consume it.
    uint8_t skipToggle = 1;
    if (layout == CommitLayout::Plain &&
        adapter->SaeCommitSkipToggle.compare_exchange_strong(skipToggle, 0)) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SAE: OWE port skips this commit");
        MlmeFreeMemory(adapter, block);
    } else {
        SendFrame(adapter, block, length);
        if (layout == CommitLayout::Plain && port->OweAuth != 0) {
            adapter->SaeCommitSkipToggle.store(1);
        }
    }
    // Runs for a skipped commit too. Its copy is saved and marked as not resent, so if no answer
    // comes the timer callback puts it on the air.
    ArmSaeTimer(adapter, port, 0);
    m.CurrState = SaeStateCommitSent;
}

// Handles the access point's answer to a commit. An accepted frame moves the machine on and goes
// to the OS. A refused one either leads to a wait or returns the machine to idle with the frame
// handed to the OS, which can then build another commit. Frames from other senders or with another
// sequence change nothing.
void MlmeSAEReceiveCommitRequest(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    uint8_t sender[6];
    uint16_t alg = 0, seq = 0, status = 0;
    const bool accepted = PeerSAEAuthSanity(adapter, port, element->Body, element->BodyLength,
                                            sender, &alg, &seq, &status);
    // A shorter frame left sender unwritten, so it must be dropped before the address compare.
    if (element->BodyLength < SAE_AUTH_FIXED_LENGTH) return;
    const uint8_t* target = adapter->ConnectAttempt.TargetBssid;
    const bool fromPeer = std::memcmp(sender, target, 6) == 0;
    if (accepted && fromPeer && seq == 1) {
        CancelSaeTimer(port);
        if (adapter->ConnectAttempt.AuthAlgorithm == SAE_AUTH_ALGORITHM) {
            port->SaeMachine.CurrState = SaeStateCommitReceived;
            WdiGeneratorEventIndicateSAE(adapter, port, element->Body, element->BodyLength, nullptr,
                                         WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE);
        }
        // Covers the time the OS takes to answer with its confirm; if that does not come, the
        // callback posts a timeout.
        ArmSaeTimer(adapter, port, 0);
        return;
    }
    if (!accepted && fromPeer && seq == 1) {
        CancelSaeTimer(port);
        if (alg != SAE_AUTH_ALGORITHM) {
            ArmSaeTimer(adapter, port, 0);
            return;
        }
        if (status == SAE_STATUS_REJECTED_TEMPORARILY) {
            // The machine's state is left alone, so in the commit-sent state the callback sends
            // the saved commit again after 1000 ms, if it was not resent before. Without a saved
            // copy there is nothing to repeat and the normal period applies.
            ArmSaeTimer(adapter, port, port->SaeSavedCommitLength != 0 ? kResendAfterRejectMs : 0);
            return;
        }
        if (status == SAE_STATUS_ANTI_CLOGGING_TOKEN_REQUIRED) {
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SAE: the AP asks for an anti-clogging token");
        }
        // Set to idle before the OS is told, since its reaction may be a fresh commit request, for
        // instance one with the token.
        port->SaeMachine.CurrState = SaeStateIdle;
        WdiGeneratorEventIndicateSAE(adapter, port, element->Body, element->BodyLength, nullptr,
                                     WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE);
        ArmSaeTimer(adapter, port, 0);
        return;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SAE commit state: frame sequence %u ignored", seq);
}

void MlmeSAESendConfirmRequest(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    StateMachine& m = port->SaeMachine;
    // Once the confirm is out, only the confirm the driver asked the OS for
    // again (it never resends one itself) goes on the air.
    if (m.CurrState == SaeStateConfirmSent && port->SaeConfirmResendRequested == 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SAE: confirm not asked for dropped");
        return;
    }
    const std::span<const uint8_t> body(element->Body, element->BodyLength);
    uint8_t peer[6];
    SaeParams p;
    // The confirm's size is tested along with the request, so one that cannot fit a frame costs no
    // allocation.
    if (!MlmeSaeAuthReqSanity(adapter, element->Body, element->BodyLength, peer, nullptr) ||
        !SaeReadMessageBody(body, &p) || SaeConfirmFrameLength(p.Confirm.Length) == 0) {
        m.CurrState = SaeStateIdle;
        return;
    }
    CancelSaeTimer(port);
    SetConnectTarget(adapter, peer);
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerConfirm, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        m.CurrState = SaeStateIdle;
        return;
    }
    uint8_t header[MGMT_HEADER_LENGTH];
    FillMgmtMacHeader(adapter, port, std::span<uint8_t, MGMT_HEADER_LENGTH>(header), kSubtypeAuth,
                      0, peer, peer);
    uint8_t fixed[kConfirmFixed];
    // A confirm is the second transaction, with status 0. The send-confirm counter follows, low
    // byte first, as supplied by the OS.
    WriteAuthFixed(fixed, 2, 0);
    fixed[6] = static_cast<uint8_t>(p.SendConfirm);
    fixed[7] = static_cast<uint8_t>(p.SendConfirm >> 8);
    const auto confirm = SaeMessageBytes(body, p.Confirm);
    uint32_t length = 0;
    BuildFrameFromPieces(std::span<uint8_t>(block, MAX_MLME_MSG_LEN), &length,
                         {{MGMT_HEADER_LENGTH, header},
                          {kConfirmFixed, fixed},
                          {static_cast<uint32_t>(confirm.size()), confirm.data()}});
    if (length == 0) {
        MlmeFreeMemory(adapter, block);
        m.CurrState = SaeStateIdle;
        return;
    }
    SendFrame(adapter, block, length);
    ArmSaeTimer(adapter, port, 0);
    m.CurrState = SaeStateConfirmSent;
}

// The machine stays in the confirm state with its timer stopped until the
// OS's final status returns both authentication machines to idle; a second
// confirm from the access point is passed on again.
void MlmeSAEReceiveConfirmRequest(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    uint8_t sender[6];
    uint16_t alg = 0, seq = 0, status = 0;
    if (!PeerSAEAuthSanity(adapter, port, element->Body, element->BodyLength, sender, &alg, &seq,
                           &status)) {
        return;
    }
    // A late first-sequence frame or one from another access point returns before the timer is
    // touched, so it cannot keep the attempt from timing out.
    if (std::memcmp(sender, adapter->ConnectAttempt.TargetBssid, 6) != 0 || seq != 2) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SAE confirm state: frame not from the peer");
        return;
    }
    CancelSaeTimer(port);
    if (alg == SAE_AUTH_ALGORITHM) {
        WdiGeneratorEventIndicateSAE(adapter, port, element->Body, element->BodyLength, nullptr,
                                     WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE);
    }
}

// Gives each phase one more try before giving up. With a 2000 ms period and no answer, a commit
// goes out again at 2000 and the timeout is posted at 4000. In the confirm phase the first expiry
// asks the OS for a new confirm; the second reports an error to it and posts the timeout. In other
// states the timeout is posted at once.
void MlmeSAETimeoutTimerCallback(void*, PortContext* port, PlatformTimer*, void*) {
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    if (AdapterStopping(adapter)) return;
    const uint32_t state = port->SaeMachine.CurrState;
    if (state == SaeStateCommitSent && port->SaeCommitResent == 0) {
        // Set before the allocation, so a failed one uses up the retry too and the next expiry
        // ends the attempt.
        port->SaeCommitResent = 1;
        uint8_t* block = nullptr;
        const uint32_t saved = port->SaeSavedCommitLength;
        if (saved != 0 && saved <= SAE_SAVED_COMMIT_SIZE &&
            MlmeAllocateMemoryEx(adapter, kCallerResend, &block) == STATUS_SUCCESS &&
            block != nullptr) {
            // A fresh block is needed for the resend: the ring took the first one, which is why
            // the commit was saved.
            std::memcpy(block, port->SaeSavedCommit, saved);
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SAE: commit sent again");
            SendFrame(adapter, block, saved);
        }
        // Armed even if nothing could be sent, as the next expiry is what ends the attempt.
        ArmSaeTimer(adapter, port, 0);
        return;
    }
    if (state == SaeStateConfirmSent && port->SaeConfirmResendRequested == 0) {
        // Also opens the gate in MlmeSAESendConfirmRequest, which drops a further confirm while
        // this is 0. It must be set before the OS is asked, or a quick answer would be lost.
        port->SaeConfirmResendRequested = 1;
        WdiGeneratorEventIndicateSAE(adapter, port, nullptr, 0, port->SaeParamsRecord.PeerAddress,
                                     WDI_SAE_INDICATION_TYPE_CONFIRM_REQUEST_RESEND_REQUEST);
        ArmSaeTimer(adapter, port, 0);
    } else {
        if (state == SaeStateConfirmSent) {
            WdiGeneratorEventIndicateSAE(adapter, port, nullptr, 0,
                                         adapter->ConnectAttempt.TargetBssid,
                                         WDI_SAE_INDICATION_TYPE_ERROR);
        }
        MlmeEnqueue(adapter, port, SAE_STATE_MACHINE, SaeMsgTimeout, 0, 0, nullptr);
    }
    // The fallback sets the authentication and connection-control states:
    // the MLME thread's, which may be running an action on them right now.
    if (port->OweAuth != 0) {
        MlmeEnqueue(adapter, port, SAE_STATE_MACHINE, SaeMsgOweFallback, 0, 0, nullptr);
    }
}

// Retries the same access point with open-system authentication and a 200 ms timeout. The full-SAE
// mark is dropped and the PMKID is to be tried.
void MlmeSAEOweFallbackAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    AuthReqBody body;
    std::memcpy(body.Addr, adapter->ConnectAttempt.TargetBssid, 6);
    body.Alg = kOpenSystem;
    body.Timeout = kOweFallbackTimeoutMs;
    port->FullSae = 0;
    port->TryPmkid = 1;
    // Both states are set before the request is queued, so the authentication machine starts from
    // 0 and connection control is already waiting for the result.
    port->AuthMachine.CurrState = 0;
    port->CntlMachine.CurrState = CntlStateWaitAuth;
    MlmeEnqueue(adapter, port, AUTH_STATE_MACHINE, AuthMsgRequest, sizeof(body), 0, &body);
}

// Returns both machines to idle first, then reports status 16 to connection control as the
// authentication result, so a new attempt triggered by it finds them ready.
void MlmeSAETimeoutAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    port->SaeMachine.CurrState = SaeStateIdle;
    port->AuthMachine.CurrState = 0;
    PostAuthResult(adapter, port, kAuthResultTimeout);
}

// Clears what one attempt leaves behind. A leftover confirm mark would let an unrequested confirm
// through and make the next attempt's first confirm expiry an error instead of a resend; a
// leftover commit could be sent again to the wrong access point.
void MlmeSAEResendReset(AdapterContext*, PortContext* port) {
    if (port == nullptr) return;
    std::memset(port->SaeSavedCommit, 0, sizeof(port->SaeSavedCommit));
    port->SaeSavedCommitLength = 0;
    port->SaeCommitResent = 0;
    port->SaeConfirmResendRequested = 0;
    CancelSaeTimer(port);
}
