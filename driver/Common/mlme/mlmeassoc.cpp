// Station association (machine 1), the disassociation sender and the
// port's connection time-outs.
#include "driver/Common/mlme/mlmeassoc.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/he/he.h"
#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/Common/mlme/mlme_deauth.h"
#include "driver/Common/mlme/mlme_periodic.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmeassoc_frame.h"
#include "driver/Common/mlme/mlmeauth.h"
#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint8_t kSubtypeDisassoc = 10;
constexpr uint8_t kSubtypeDeauth = 12;
// Bit 14 of the 16-bit frame control field. The field goes out low byte first, so FillReasonFrame
// shifts this down by 8 and sets 0x40 in the second byte of the header.
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint32_t kMgmtTokenCounter = 3;
constexpr uint32_t kTimerSkipFlags = AF_HALTING | AF_SURPRISE_REMOVED;
// Tag of this module's allocations. TakeBlock ORs the source line into the low 16 bits, which the
// tag leaves clear, so each allocation names its call site.
constexpr uint32_t kCallerAssoc = 0x00840000;
// The two management-frame protection bits of the RSN capabilities. They are tested against both
// the AP's word and our own in MlmeAssocReqAction.
constexpr uint16_t kMfpCapable = 0x80;
constexpr uint16_t kMfpRequired = 0x40;
// Keeps bits 0, 1, 4, 5, 8, 10 and 12 of the AP's capability field; the others are dropped before
// the value is stored for the connection.
constexpr uint16_t kCapabilityMask = 0x1533;
constexpr uint16_t kRoleAp = 1;

// Ends a request: machine idle and the result to connection control.
void AssocEnd(AdapterContext* adapter, PortContext* port, uint32_t msg, uint16_t status) {
    // Idle comes before the result, so that a request made in answer to the result meets the idle
    // handlers and not the while-busy ones.
    port->AssocStateMachine.CurrState = AssocStateIdle;
    MlmePostCntlResult(adapter, port, msg, status);
}

// Returns null when no memory is left. The caller owns the block until it hands it to SendFrame,
// and must free it on any path that does not get that far.
uint8_t* TakeBlock(AdapterContext* adapter, uint32_t line) {
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerAssoc | line, &block) != STATUS_SUCCESS) return nullptr;
    return block;
}

// The ring owns the block from here on, sent or not.
void SendFrame(AdapterContext* adapter, uint8_t* block, uint32_t length, uint8_t token) {
    // A failure is logged and not returned, so the caller carries on as if the frame had gone. In
    // MlmeAssocReqAction the association timer then ends the request.
    if (NdisCommonHifMiniportMMRequest(adapter, block, length, token) != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "management frame of %u bytes not sent", length);
    }
}

// A reason-code frame (disassociation or deauthentication).
void FillReasonFrame(AdapterContext* adapter, PortContext* port, uint8_t* block, uint8_t subtype,
                     const uint8_t address[6], uint16_t reason, bool isProtected) {
    FillMgmtMacHeader(adapter, port, std::span<uint8_t, MGMT_HEADER_LENGTH>(block, MGMT_HEADER_LENGTH),
                      subtype, 0, address, address);
    // Must follow the header fill, which writes these same bytes.
    if (isProtected) block[1] = static_cast<uint8_t>(block[1] | (kFcProtected >> 8));
    // The reason is stored low byte first: 8 becomes 08 00. It is the whole body, hence the length
    // of MGMT_HEADER_LENGTH + 2 that the callers send.
    block[MGMT_HEADER_LENGTH] = static_cast<uint8_t>(reason);
    block[MGMT_HEADER_LENGTH + 1] = static_cast<uint8_t>(reason >> 8);
}

// A missing adapter counts as stopped, so the timer callbacks can make this their one test before
// they queue or indicate anything.
bool TimersStopped(const AdapterContext* adapter) {
    return adapter == nullptr || (adapter->AdapterFlags.load() & kTimerSkipFlags) != 0;
}

// The WMM parameter element body (after the 6 bytes of OUI, type, subtype,
// version) into an EdcaParm.
void ParseWmmParameters(std::span<const uint8_t> body, EdcaParm* edca) {
    // body: OUI(3) type subtype version qos reserved then 4 x 4 AC records
    *edca = EdcaParm{};
    // The caller must pass a body of at least 24 bytes: 8 bytes up to the records, then four
    // records of 4. PeerAssocRspSanity accepts exactly 24.
    edca->Valid = 1;
    edca->UApsd = static_cast<uint8_t>((body[6] >> 7) & 1);
    edca->ParamSetCount = static_cast<uint8_t>(body[6] & 0x0F);
    for (uint32_t ac = 0; ac < 4; ++ac) {
        const uint8_t* rec = body.data() + 8 + 4 * ac;
        // The slot comes from the record's own index bits, not from its place in the element, so
        // the records may stand in any order and a repeated index overwrites the earlier one. A
        // first byte of 0x62 gives index 3, AIFSN 2 and no admission control.
        const uint32_t aci = (rec[0] >> 5) & 0x3;
        edca->Aifsn[aci] = static_cast<uint8_t>(rec[0] & 0x0F);
        edca->Acm[aci] = static_cast<uint8_t>((rec[0] >> 4) & 1);
        // Both windows are kept as exponents of two: 0xA4 gives a minimum of 4 (15 slots) and a
        // maximum of 10 (1023 slots).
        edca->Cwmin[aci] = static_cast<uint8_t>(rec[1] & 0x0F);
        edca->Cwmax[aci] = static_cast<uint8_t>(rec[1] >> 4);
        edca->Txop[aci] = static_cast<uint16_t>(rec[2] | (rec[3] << 8));
    }
}

void DefaultEdca(EdcaParm* edca) {
    *edca = EdcaParm{};
    // Marked valid like a parsed element, so later users need not tell the two apart. Slots follow
    // the same index order as ParseWmmParameters: best effort, background, video, voice. TXOP is
    // in units of 32 us, so 94 is about 3 ms.
    edca->Valid = 1;
    static constexpr uint8_t kAifsn[4] = {3, 7, 2, 2};
    static constexpr uint8_t kCwmin[4] = {4, 4, 3, 2};
    static constexpr uint8_t kCwmax[4] = {10, 10, 4, 3};
    static constexpr uint16_t kTxop[4] = {0, 0, 94, 47};
    for (uint32_t ac = 0; ac < 4; ++ac) {
        edca->Aifsn[ac] = kAifsn[ac];
        edca->Cwmin[ac] = kCwmin[ac];
        edca->Cwmax[ac] = kCwmax[ac];
        edca->Txop[ac] = kTxop[ac];
    }
}

// The association timer: a comeback time the AP gave, in time units.
uint32_t TuToMs(uint32_t tu) {
    // Rounds up so the wait is not shorter than the AP asked: 100 units are 102.4 ms and give 103.
    // The product is taken in 64 bits because it no longer fits 32 bits from 4,194,304 units on.
    return static_cast<uint32_t>((static_cast<uint64_t>(tu) * 1024 + 999) / 1000);
}

}  // namespace

void MlmeAssocStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    if (machine == nullptr || table == nullptr) return;
    // Drop is the default for each pair of state and message not set below. An association
    // response that comes in after the machine has gone back to idle therefore ends there.
    StateTableInit(machine, table, 4, 11, Drop, AssocStateIdle, 0);
    StateTableSetAction(machine, AssocStateIdle, AssocMsgRequest, MlmeAssocReqAction);
    StateTableSetAction(machine, AssocStateIdle, AssocMsgReassocRequest, MlmeAssocReqAction);
    StateTableSetAction(machine, AssocStateIdle, AssocMsgDisassocRequest, MlmeDisassocReqAction);
    for (uint32_t state : {AssocStateIdle, AssocStateWaitAssocRsp, AssocStateWaitDisassocRsp}) {
        StateTableSetAction(machine, state, AssocMsgPeerDisassoc, MlmeAssocPeerDisassocAction);
    }
    // A request that arrives while another is waiting is answered at once with a busy status, so
    // connection control is not left without a result.
    for (uint32_t state : {AssocStateWaitAssocRsp, AssocStateWaitDisassocRsp}) {
        StateTableSetAction(machine, state, AssocMsgRequest, MlmeAssocReqWhileBusyAction);
        StateTableSetAction(machine, state, AssocMsgReassocRequest, MlmeReassocReqWhileBusyAction);
        StateTableSetAction(machine, state, AssocMsgDisassocRequest, MlmeDisassocReqWhileBusyAction);
    }
    StateTableSetAction(machine, AssocStateWaitAssocRsp, AssocMsgPeerAssocRsp,
                        MlmeAssocPeerAssocRspAction);
    StateTableSetAction(machine, AssocStateWaitAssocRsp, AssocMsgPeerReassocRsp,
                        MlmeAssocPeerAssocRspAction);
    StateTableSetAction(machine, AssocStateWaitAssocRsp, AssocMsgAssocTimeout,
                        MlmeAssocTimeoutAction);
    StateTableSetAction(machine, AssocStateWaitDisassocRsp, AssocMsgDisassocTimeout,
                        MlmeDisassocTimeoutAction);
}

// Checks the request, sends the frame, arms the timer and leaves the machine waiting. Once the
// port is known, each early return has posted a result to connection control; otherwise the result
// comes later, from MlmeAssocPeerAssocRspAction or MlmeAssocTimeoutAction.
void MlmeAssocReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    if (element->BodyLength < sizeof(AssocReqBody)) {
        AssocEnd(adapter, port, CntlMsgAssocResult, MLME_STATUS_INVALID_REQUEST);
        return;
    }
    AssocReqBody req;
    std::memcpy(&req, element->Body, sizeof(req));
    if ((adapter->Registry.SigmaEn & 1) != 0 && adapter->Registry.fgDoCertsEn != 0) {
        ZQCmdUpdate11axSigmaMode(adapter, 1);
    }
    // While TxFailDisconnect is 1, the AP in PreviousBssid is refused without a frame or a timer;
    // a request for another address goes on.
    if (adapter->TxFailDisconnect == 1 && std::memcmp(req.Addr, port->PreviousBssid, 6) == 0) {
        AssocEnd(adapter, port, CntlMsgAssocResult, MLME_STATUS_BUSY);
        return;
    }
    // Management-frame protection must be agreed before the request goes.
    const uint16_t apBits = port->ApRsnCapabilities & (kMfpCapable | kMfpRequired);
    // With AP bits 0x00, our 0xC0 (capable and required) is refused here, while our 0x80 (capable
    // only) passes and has its bits cleared further down. With 0x80 on both sides nothing changes
    // and the request goes on. An AP that says required without capable is refused if we are
    // capable.
    const bool staMfpc = (port->OwnRsnCapabilities & kMfpCapable) != 0;
    if ((apBits == kMfpRequired && staMfpc) ||
        (apBits == 0 && port->OwnRsnCapabilities == (kMfpCapable | kMfpRequired))) {
        // The queued disassociation needs the idle state: there it runs MlmeDisassocReqAction,
        // while in a waiting state it would only be answered as busy.
        port->AssocStateMachine.CurrState = AssocStateIdle;
        DisassocReqBody disassoc{};
        std::memcpy(disassoc.Addr, req.Addr, 6);
        disassoc.Reason = MLME_STATUS_MFP_MISMATCH;
        MlmeEnqueue(adapter, port, ASSOC_STATE_MACHINE, AssocMsgDisassocRequest, sizeof(disassoc),
                    0, &disassoc);
        // Connection control learns of the mismatch through a disassociation result, not an
        // association result.
        MlmePostCntlResult(adapter, port, CntlMsgDisassocResult, MLME_STATUS_MFP_MISMATCH);
        return;
    }
    // The AP offers no protection and we do not insist on it, so our bits are taken out before the
    // frame is built from this port.
    if (apBits == 0 && staMfpc) {
        port->OwnRsnCapabilities = static_cast<uint16_t>(port->OwnRsnCapabilities &
                                                         ~(kMfpCapable | kMfpRequired));
    }
    // This has to come after the step that clears the bits: WPA3 192-bit with GCMP-256 for both
    // ciphers sets capable and required whatever was left of them.
    if (port->Cipher.AuthAlgorithm == AUTH_WPA3_192 && port->PairwiseCipher == CIPHER_GCMP256 &&
        port->GroupCipher == CIPHER_GCMP256) {
        port->OwnRsnCapabilities |= kMfpCapable | kMfpRequired;
    }
    // MlmeAssocPeerAssocRspAction compares the sender of a response with this address and ignores
    // the frame if they differ, so it must be set before the request can be answered.
    std::memcpy(adapter->ConnectAttempt.TargetBssid, req.Addr, 6);
    uint8_t* block = TakeBlock(adapter, __LINE__);
    if (block == nullptr) {
        AssocEnd(adapter, port, CntlMsgAssocResult, MLME_STATUS_NO_MEMORY);
        return;
    }
    adapter->AssocReqTime = os::Clock::SystemTime();
    // Association and reassociation share this handler; the message id alone tells them apart, and
    // the flag goes on to the frame builder.
    port->Reassoc = element->MsgId == AssocMsgReassocRequest ? 1 : 0;
    uint32_t length = 0;
    MgntPktConstructAsscReqFrame(adapter, port, port->Reassoc, req.CapabilityInfo, req.Addr,
                                 req.ListenInterval, std::span<uint8_t>(block, MAX_MLME_MSG_LEN),
                                 &length);
    // A length of 0 means no frame was built. The block is then still ours and is freed here; in
    // the other branch SendFrame takes it over. The timer is armed in both cases, so the request
    // still ends with a time-out.
    if (length == 0) {
        MlmeFreeMemory(adapter, block);
    } else {
        SendFrame(adapter, block, length, NextSeqToken(adapter, kMgmtTokenCounter, true));
    }
    // Only a station that is not roaming and is on its first candidate gets the fixed first-try
    // time. Later candidates, roams and other port types use the time carried in the request.
    const uint32_t timeout = port->PortType == PORT_TYPE_STATION && port->RoamFlag == 0 &&
                                     adapter->ConnectAttempt.CandidateIndex == 0
                                 ? ASSOC_FIRST_TRY_TIMEOUT_MS
                                 : req.Timeout;
    PlatformArmTimer(port, &port->AssocTimer, timeout);
    port->AssocStateMachine.CurrState = AssocStateWaitAssocRsp;
    if (adapter->DesiredBssType == 1 && adapter->AssocStartReported == 0) {
        const ConnectAttempt& attempt = adapter->ConnectAttempt;
        // Guards the table access: with an empty table or an index past its end, no start is
        // indicated and the target address stays the one from the request.
        if (attempt.CandidateIndex < attempt.CandidateTab.Count) {
            const BssEntry& entry = attempt.CandidateTab.Entries[attempt.CandidateIndex];
            std::memcpy(adapter->ConnectAttempt.TargetBssid, entry.Bssid, 6);
            PlatformIndicateAssociationStart(adapter, port, &entry, 0, 50);
        }
    }
    // Cleared for each request that gets this far; MlmeAssocPeerAssocRspAction sets it again once
    // the AP accepts.
    port->EarlyFrameFlag = 0;
}

// True means the frame could be read, not that the AP accepted: callers must look at info->Status.
// On a refusal only the sender, capabilities, status and perhaps a comeback time are filled. On
// success some findings go straight into the port rather than into info, among them the interop
// flag and the MU EDCA and spatial reuse parameters.
bool PeerAssocRspSanity(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                        uint32_t length, AssocRspInfo* info) {
    if (frame == nullptr || info == nullptr || port == nullptr) return false;
    *info = AssocRspInfo{};
    const std::span<const uint8_t> bytes(frame, length);
    ByteReader r(bytes);
    if (!r.Has(0, ASSOC_RSP_MIN_LEN)) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "association response of %u bytes dropped", length);
        return false;
    }
    // Offset 10 of the 802.11 header is address 2, the transmitter.
    std::memcpy(info->Sender, r.Bytes(10, 6).data(), 6);
    info->CapabilityInfo = r.U16(MGMT_HEADER_LENGTH);
    info->Status = r.U16(MGMT_HEADER_LENGTH + 2);
    // The fixed part after the header is 6 bytes: capabilities at 0, status at 2 and AID at 4. The
    // elements follow.
    const size_t elementsStart = MGMT_HEADER_LENGTH + 6;
    if (info->Status == 30) {
        // The comeback time: a Timeout Interval element of type 3.
        bool first = true;
        WalkElements(bytes, elementsStart, [&](uint8_t id, std::span<const uint8_t> body) {
            // The body is a type byte and then a 32-bit time, low byte first: 03 E8 03 00 00 is a
            // comeback time of 1000 units.
            if (!first && id == kEidTimeoutInterval && body.size() == 5 && body[0] == 3) {
                info->TimeoutIntervalType3 = 1;
                info->TimeoutInterval = ByteReader(body).U32(1);
                return false;
            }
            first = false;
            return true;
        });
        return true;
    }
    if (info->Status != 0) return true;
    // The AP sends the two top bits of the AID as ones, so 0xC001 stands for AID 1.
    info->Aid = static_cast<uint16_t>(r.U16(MGMT_HEADER_LENGTH + 4) & 0x3FFF);
    const bool htMode = PhyModeIsHt(port->PhyMode);
    // An element is copied only if its length fits the field; one of the wrong size is skipped and
    // not cut down to fit. If an element is repeated, the last good copy wins.
    WalkElements(bytes, elementsStart, [&](uint8_t id, std::span<const uint8_t> body, size_t at) {
        const auto len = static_cast<uint8_t>(body.size());
        switch (id) {
            case 1:
                // An oversized rate list leaves the length at 0, so SupRateLen and ExtRateLen stay
                // within MAX_RATE_BYTES. MlmeAssocPostProc copies by these lengths without
                // checking again.
                if (len <= MAX_RATE_BYTES) {
                    std::memcpy(info->SupRate, body.data(), len);
                    info->SupRateLen = len;
                }
                break;
            case 50:
                if (len <= MAX_RATE_BYTES) {
                    std::memcpy(info->ExtRate, body.data(), len);
                    info->ExtRateLen = len;
                }
                break;
            case 45:
            case 52:
                // Without HT on our side the length stays 0, and MlmeAssocPostProc tests that
                // length to decide on all of its HT steps. A longer element is accepted, but only
                // its first 26 bytes are kept.
                if (htMode && len >= 26) {
                    std::memcpy(info->HtCap, body.data(), 26);
                    info->HtCapLen = 26;
                }
                break;
            case 61:
            case 53:
                if (htMode && len >= 22) {
                    std::memcpy(info->HtOp, body.data(), 22);
                    info->HtOpLen = 22;
                }
                break;
            case 62:
                if (htMode && len == 1) info->SecondaryChannelOffset = body[0];
                break;
            case 127:
                if (len <= 16) {
                    std::memcpy(info->ExtCap, body.data(), len);
                    info->ExtCapLen = len;
                }
                break;
            case 191:
                if (len == 12) {
                    std::memcpy(info->VhtCap, body.data(), 12);
                    info->VhtCapSeen = 1;
                }
                break;
            case 192:
                if (len == 5) {
                    std::memcpy(info->VhtOp, body.data(), 5);
                    info->VhtOpSeen = 1;
                }
                break;
            case 221: {
                static constexpr uint8_t kWmm[6] = {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01};
                static constexpr uint8_t kWfa[3] = {0x50, 0x6F, 0x9A};
                static constexpr uint8_t kVrcf[3] = {0x00, 0x10, 0x18};
                static constexpr uint8_t kInterop[3] = {0x8C, 0xFD, 0xF0};
                if (len >= 3 && std::memcmp(body.data(), kVrcf, 3) == 0) port->Vrcf[1] = 1;
                if (len > 4 && std::memcmp(body.data(), kInterop, 3) == 0) port->He6gInterop = 1;
                if (len >= 4 && std::memcmp(body.data(), kWfa, 3) == 0 && body[3] == 0x09) {
                    info->P2pIeLength = len;
                }
                // The six bytes compared are OUI, type, subtype and version. The exact length of
                // 24 is what ParseWmmParameters reads, so it needs no check of its own.
                if (len == 24 && std::memcmp(body.data(), kWmm, 6) == 0) {
                    ParseWmmParameters(body, &info->Edca);
                }
                break;
            }
            case 255: {
                // The first body byte is the extension id, so an empty body has to be turned away
                // before the inner switch reads it.
                if (len < 1) break;
                // The HE parsers take the whole element, so the span starts at the id byte and
                // adds 2 for the id and length bytes.
                const std::span<const uint8_t> element = r.Bytes(at, 2 + len);
                switch (body[0]) {
                    case 35:
                        if (HeParsePeerCapIE(adapter, port, info->HeCap, element)) {
                            info->HeCapSeen = 1;
                        }
                        break;
                    case 36:
                        // One byte of extension id and the 6 bytes that are copied.
                        if (len >= 7) {
                            std::memcpy(info->HeOp, body.data() + 1, 6);
                            info->HeOpSeen = 1;
                        }
                        break;
                    case 38:
                        HeParseMuEdcaParamSet(port, element, false);
                        break;
                    case 39:
                        HeParseSrParamSet(port, element);
                        break;
                    case 59:
                        if (len >= 3) {
                            std::memcpy(info->He6gBandCap, body.data() + 1, 2);
                            info->He6gBandCapSeen = 1;
                        }
                        break;
                    default:
                        break;
                }
                break;
            }
            default:
                DBGPRINT(DBG_MLME, DBG_LVL_VERBOSE, "association response: element %u skipped", id);
                break;
        }
    });
    // VHT counts only when both the capability and the operation element came. On 2.4 GHz it also
    // needs VhtSent, so elements the AP adds unasked do not turn VHT on there.
    info->VhtPresent = info->VhtCapSeen != 0 && info->VhtOpSeen != 0 &&
                       (adapter->ConnectAttempt.TargetBand != BAND_24G || adapter->VhtSent != 0);
    info->HePresent = info->HeCapSeen != 0 && info->HeOpSeen != 0;
    return true;
}

namespace {

constexpr uint32_t kSigmaRegisterA = 0x83086040;
constexpr uint32_t kSigmaRegisterB = 0x830860F8;
constexpr uint32_t kConfig6gInterop = 0x80;

// All of the conditions must hold, so one switch that is off or one missing element keeps the
// profile off. He6gInterop is the flag PeerAssocRspSanity sets from a vendor element, and heInUse
// is the outcome of the HE check in MlmeAssocPostProc, so this can only be asked after both.
bool SigmaTestProfileApplies(AdapterContext* adapter, const PortContext* port,
                             const AssocRspInfo& info, bool heInUse) {
    const uint16_t id = adapter->PciDeviceId;
    return (adapter->Registry.SigmaEn & 1) != 0 &&
           (adapter->Registry.Config_6G & kConfig6gInterop) != 0 &&
           (id == 0x3A42 || id == 0x3A43 || id == 0x3A52) && DomainIs6gUsable(adapter) &&
           port->Band == BAND_6G && heInUse && info.HeCapSeen != 0 && port->He6gInterop != 0 &&
           (info.HeCap[9] & 0x80) != 0 && (info.HeCap[10] & 0x02) != 0;
}

}  // namespace

// Runs only for an accepted response. It first records what the AP granted in the adapter, then
// works out the HE, HT and VHT use, and last picks the PHY mode from the outcome. Without a peer
// entry for the AP it stops after the first part.
void MlmeAssocPostProc(AdapterContext* adapter, PortContext* port, const AssocRspInfo& info) {
    if (adapter == nullptr || port == nullptr) return;
    const uint8_t wlanIndex = MlmeSyncMacTabRoleTypeToWlanIdx(port, kRoleAp);
    ConnectAttempt& attempt = adapter->ConnectAttempt;
    attempt.TargetBssType = 1;
    std::memcpy(attempt.TargetBssid, info.Sender, 6);
    IdentifyPeerOUI(adapter, port);
    attempt.Aid = info.Aid;
    adapter->AssocId = info.Aid;
    attempt.CapabilityInfo = info.CapabilityInfo & kCapabilityMask;

    TargetBssCaps& caps = adapter->TargetBssCaps;
    EdcaParm edca = info.Edca;
    // An HT link needs WMM parameters, so defaults stand in when the AP sent none. For an AP
    // without HT the set stays marked as not valid.
    if (info.HtCapLen != 0 && edca.Valid == 0) DefaultEdca(&edca);
    caps.Edca = edca;
    std::memcpy(caps.SupRate, info.SupRate, info.SupRateLen);
    caps.SupRateLen = info.SupRateLen;
    std::memcpy(caps.ExtRate, info.ExtRate, info.ExtRateLen);
    caps.ExtRateLen = info.ExtRateLen;
    // The filter gets the length by pointer and can shorten the list, so it must run before the
    // rates are handed to MlmeInfoSetSupportMCS below.
    KVDXFilterSupportedRates(adapter, caps.SupRate, &caps.SupRateLen);
    KVDXFilterSupportedRates(adapter, caps.ExtRate, &caps.ExtRateLen);
    // Checked only here so that the rates, EDCA set and AID are stored even when no peer entry was
    // found; what follows needs a valid index.
    if (wlanIndex >= MAX_LEN_OF_MAC_TABLE) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "association: no peer entry for the AP");
        return;
    }
    bool heInUse = false;
    if (port->HeEnable != 0 && info.HePresent != 0 && port->PortType == PORT_TYPE_STATION) {
        ZQCheckHe(adapter, port, wlanIndex, info.HeCap, info.HeOp, 1, nullptr, nullptr);
        // Taken from what ZQCheckHe left in the capabilities, not from the response alone: the AP
        // may offer HE and the link still not use it.
        heInUse = caps.HePresent != 0;
    }
    // 6. The Wi-Fi test profile of a 6 GHz HE link to an AP that announced
    // the interop element: the one-second work takes over from here.
    port->SigmaTestProfile = SigmaTestProfileApplies(adapter, port, info, heInUse) ? 1 : 0;
    if (port->SigmaTestProfile != 0) {
        adapter->CertWorkaroundCounter = 0;
        MlmeFwRegisterAccess(adapter, kSigmaRegisterA, 0, false);
        MlmeFwRegisterAccess(adapter, kSigmaRegisterB, 0, false);
    }
    if (info.HtCapLen != 0) {
        KVDXCheckHt(adapter, port, wlanIndex, info.HtCap, info.HtOpLen != 0 ? info.HtOp : nullptr,
                    info.VhtPresent, info.VhtPresent != 0 ? info.VhtCap : nullptr);
    }
    // Left out when HE is in use. The VHT bit may still be set in phyFlags below, but the HE bit
    // is tested first.
    if (port->VhtEnable != 0 && info.VhtPresent != 0 && !heInUse) {
        KVDXCheckVht(adapter, port, wlanIndex, info.VhtCap, info.VhtOp);
    }
    MacTableEntry* entry = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    adapter->ConnectionPhase = 3;
    adapter->ConnectionPhaseTime = os::Clock::SystemTime();
    if (entry == nullptr) return;
    entry->Flags &= ~0x8000u;
    MlmeInfoSetSupportMCS(adapter, port, 0, entry,
                          std::span<const uint8_t>(caps.SupRate, caps.SupRateLen),
                          std::span<const uint8_t>(caps.ExtRate, caps.ExtRateLen),
                          info.HtCapLen != 0 ? info.HtCap : nullptr, info.HtCapLen != 0 ? 1 : 0);
    if (info.HtCapLen != 0) std::memcpy(entry->HtCapabilities, info.HtCap, 26);
    // Bits collected here: 0x01 CCK and 0x02 OFDM on channels up to 14, 0x08 OFDM otherwise, 0x10
    // HT, 0x20 VHT, 0x40 HE.
    uint8_t phyFlags = 0;
    if (info.HtCapLen != 0) phyFlags |= 0x10;
    if (port->VhtEnable != 0 && info.VhtPresent != 0) phyFlags |= 0x20;
    if (heInUse) phyFlags |= 0x40;
    // In the rate bitmap bits 0 to 3 are the CCK rates and bits 6 to 13 the OFDM rates.
    const bool cck = (entry->RateBitmap & 0x000F) != 0;
    const bool ofdm = (entry->RateBitmap & 0x3FC0) != 0;
    if (attempt.TargetChannel <= 14 && !heInUse) {
        if (ofdm) phyFlags |= 0x02;
        if (cck) phyFlags |= 0x01;
    } else if (ofdm) {
        phyFlags |= 0x08;
    }
    // The first match wins, so the order matters. An HT AP on channel 6 with CCK and OFDM gives
    // 0x13 and the BGN mode; masked with 0x1A it would also read as 0x12, so that test has to come
    // first. HT on channel 36 gives 0x18 and the AN mode, and OFDM alone there gives 0x08 and 11a.
    // A combination that matches nothing keeps this starting value.
    uint8_t mode = PHY_11ABGN_MIXED;
    if ((phyFlags & 0x40) != 0) {
        mode = PHY_11HE;
    } else if ((phyFlags & 0x20) != 0) {
        mode = PHY_11VHT;
    } else if ((phyFlags & 0x1B) == 0x1B) {
        mode = PHY_11ABGN_MIXED;
    } else if ((phyFlags & 0x13) == 0x13) {
        mode = PHY_11BGN_MIXED;
    } else if ((phyFlags & 0x1A) == 0x12 || (phyFlags & 0x1A) == 0x18) {
        mode = PHY_11AN_MIXED;
    } else if ((phyFlags & 0x1B) == 0x0B) {
        mode = PHY_11ABG_MIXED;
    } else if ((phyFlags & 0x1B) == 0x03) {
        mode = PHY_11BG_MIXED;
    } else if ((phyFlags & 0x1B) == 0x08) {
        mode = PHY_11A;
    } else if ((phyFlags & 0x1B) == 0x01) {
        mode = PHY_11B;
    } else if ((phyFlags & 0x1B) == 0x10) {
        mode = PHY_11N;
    }
    MlmeInfoSetPhyMode(adapter, port, mode, 1);
    // Drops each bit that is neither a CCK nor an OFDM rate.
    entry->RateBitmap &= 0x3FCF;
}

// A frame that is unreadable or from another sender changes neither the state nor the timer, so
// the wait for the right one goes on. Otherwise the request ends at the bottom with the AP's
// status, except for the comeback and stale-PMKID cases, which return early without a result.
void MlmeAssocPeerAssocRspAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    AssocRspInfo info;
    if (!PeerAssocRspSanity(adapter, port, element->Body, element->BodyLength, &info)) return;
    adapter->AssocRspTime = os::Clock::SystemTime();
    if (std::memcmp(info.Sender, adapter->ConnectAttempt.TargetBssid, 6) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "association response from another sender ignored");
        return;
    }
    if (info.Status == 0) {
        if (adapter->DesiredBssType == 1) {
            port->PortFlags.fetch_or(PORT_FLAG_AP_ASSOC_ACCEPTED);
            port->EarlyFrameFlag = 1;
            std::memcpy(port->CurrentBssid, info.Sender, 6);
        }
        MlmeAssocPostProc(adapter, port, info);
    } else if (info.Status == 30) {
        if (info.TimeoutIntervalType3 != 0 && info.TimeoutInterval != 0) {
            // The comeback time is in time units of 1,024 us. The AP names
            // any time it likes (up to 2^32 units); the connect waits no
            // longer than an authentication comeback would.
            PlatformCancelTimer(&port->AssocTimer, nullptr);
            PlatformArmTimer(port, &port->AssocTimer,
                             std::min<uint32_t>(TuToMs(info.TimeoutInterval), AUTH_COMEBACK_MS));
            // The machine stays in its waiting state and no result is posted. Nothing is sent
            // again from here: when the timer fires, MlmeAssocTimeoutAction reports a time-out to
            // connection control. A status 30 without a usable time ends below like other
            // refusals.
            return;
        }
    } else if (info.Status == 53) {
        // Status 53 means the AP does not accept the PMKID. A cached entry for this AP is dropped
        // and the candidates are tried again without reporting a failure. With no valid entry left
        // for the AP, the loop finds nothing and the refusal is reported below, which keeps the
        // retry from repeating without end.
        for (uint32_t i = 0; i < std::min(adapter->PmkidCount, CONNECT_PMKID_SLOTS); ++i) {
            const PmkidEntry& e = adapter->PmkidTable[i];
            if (std::memcmp(e.Bssid, info.Sender, 6) != 0 || adapter->PmkidValid[i] != 1) continue;
            adapter->PmkidValid[i] = 0;
            if (port->Cipher.AuthAlgorithm == AUTH_WPA3_SAE) {
                // For SAE the shortcut through the cached key is gone, so the next try has to run
                // the full exchange.
                port->FullSae = 1;
                port->TryPmkid = 0;
            }
            PlatformCancelTimer(&port->AssocTimer, nullptr);
            // Both machines go idle before the next try starts, since a new association request is
            // only carried out from the idle state.
            port->CntlMachine.CurrState = CntlStateIdle;
            port->AssocStateMachine.CurrState = AssocStateIdle;
            MlmeCntlIterateOnBssTab(port);
            return;
        }
    } else {
        FailBssEntry* fail = SetFailBssInfo(adapter, port);
        if (fail != nullptr) ++fail->AssocFailCount;
    }
    // Common end.
    const uint32_t copy = std::min<uint32_t>(element->BodyLength, MLME_FRAME_COPY_LEN);
    std::memcpy(adapter->LastAssocRsp, element->Body, copy);
    adapter->LastAssocRspLen = static_cast<uint16_t>(copy);
    const TargetBssCaps& caps = adapter->TargetBssCaps;
    // Tested from the newest PHY down, so the best one in use names the link. At the end, below
    // channel 15, a list of up to four rates with no extended rates gives 5, and a longer one
    // gives 6.
    if (info.HePresent != 0 && port->HeEnable != 0) {
        adapter->AssocPhyType = 10;
    } else if (info.VhtPresent != 0 && port->VhtEnable != 0) {
        adapter->AssocPhyType = 8;
    } else if (info.HtCapLen != 0) {
        adapter->AssocPhyType = 7;
    } else if (port->Channel > 14) {
        adapter->AssocPhyType = 4;
    } else if (caps.SupRateLen < 5 && caps.ExtRateLen == 0) {
        adapter->AssocPhyType = 5;
    } else {
        adapter->AssocPhyType = 6;
    }
    // Stopped before the request ends, so that it does not fire later and queue a time-out for a
    // request that is already answered.
    PlatformCancelTimer(&port->AssocTimer, nullptr);
    AssocEnd(adapter, port, CntlMsgAssocResult, info.Status);
}

void MlmeDisassocReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    DisassocReqBody req{};
    // The copy takes what the body holds, up to the structure's size. A short body leaves the rest
    // at the zeros set above.
    std::memcpy(&req, element->Body, std::min<uint32_t>(element->BodyLength, sizeof(req)));
    PlatformCancelTimer(&port->DisassocTimer, nullptr);
    // While roaming no frame is sent, but the state and timer steps below still run, so connection
    // control gets its result either way.
    if (port->RoamFlag == 0) {
        uint8_t* block = TakeBlock(adapter, __LINE__);
        if (block == nullptr) {
            AssocEnd(adapter, port, CntlMsgDisassocResult, MLME_STATUS_NO_MEMORY);
            return;
        }
        FillReasonFrame(adapter, port, block, kSubtypeDisassoc, req.Addr, req.Reason,
                        MlmePmfInForce(adapter, port));
        SendFrame(adapter, block, MGMT_HEADER_LENGTH + 2,
                  NextSeqToken(adapter, kMgmtTokenCounter, true));
    }
    // A disassociation has no reply to wait for. The zero timer brings the machine round through
    // its queue to MlmeDisassocTimeoutAction, which reports success. The state is set first
    // because a time-out handled in idle would go to Drop and no result would follow.
    port->AssocStateMachine.CurrState = AssocStateWaitDisassocRsp;
    PlatformArmTimer(port, &port->DisassocTimer, 0);
}

// Sends both frames unprotected and outside the normal flow: when it succeeds it leaves the state
// alone and posts no result. Only a failed allocation sets the machine idle and reports.
void MlmeSendDisassocAndDeauth(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    DisassocReqBody req{};
    std::memcpy(&req, element->Body, std::min<uint32_t>(element->BodyLength, sizeof(req)));
    uint8_t* first = TakeBlock(adapter, __LINE__);
    uint8_t* second = TakeBlock(adapter, __LINE__);
    // Both blocks are taken before anything is sent, so either both frames go or neither does, and
    // a single block that was obtained is given back.
    if (first == nullptr || second == nullptr) {
        if (first != nullptr) MlmeFreeMemory(adapter, first);
        if (second != nullptr) MlmeFreeMemory(adapter, second);
        AssocEnd(adapter, port, CntlMsgDisassocResult, MLME_STATUS_NO_MEMORY);
        return;
    }
    PlatformCancelTimer(&port->DisassocTimer, nullptr);
    FillReasonFrame(adapter, port, first, kSubtypeDisassoc, req.Addr, req.Reason, false);
    FillReasonFrame(adapter, port, second, kSubtypeDeauth, req.Addr, req.Reason, false);
    SendFrame(adapter, first, MGMT_HEADER_LENGTH + 2, 0);
    SendFrame(adapter, second, MGMT_HEADER_LENGTH + 2, 0);
}

// AssocEnd also returns the machine to idle, so the request in progress is given up along with the
// new one; a response to it that arrives in idle goes to Drop.
void MlmeAssocReqWhileBusyAction(AdapterContext* adapter, MlmeQueueElement* element) {
    if (PortContext* port = MlmePortOf(adapter, element)) {
        AssocEnd(adapter, port, CntlMsgAssocResult, MLME_STATUS_BUSY);
    }
}

// Answers with the reassociation result, whereas a reassociation that was started reports through
// the association result.
void MlmeReassocReqWhileBusyAction(AdapterContext* adapter, MlmeQueueElement* element) {
    if (PortContext* port = MlmePortOf(adapter, element)) {
        AssocEnd(adapter, port, CntlMsgReassocResult, MLME_STATUS_BUSY);
    }
}

void MlmeDisassocReqWhileBusyAction(AdapterContext* adapter, MlmeQueueElement* element) {
    if (PortContext* port = MlmePortOf(adapter, element)) {
        AssocEnd(adapter, port, CntlMsgDisassocResult, MLME_STATUS_BUSY);
    }
}

void MlmeAssocTimeoutAction(AdapterContext* adapter, MlmeQueueElement* element) {
    if (PortContext* port = MlmePortOf(adapter, element)) {
        AssocEnd(adapter, port, CntlMsgAssocResult, MLME_STATUS_TIMEOUT);
    }
}

// The usual end of a disassociation and not an error, hence the success status.
void MlmeDisassocTimeoutAction(AdapterContext* adapter, MlmeQueueElement* element) {
    if (PortContext* port = MlmePortOf(adapter, element)) {
        AssocEnd(adapter, port, CntlMsgDisassocResult, MLME_STATUS_SUCCESS);
    }
}

// Only queues a message with an empty body. The state is changed by MlmeAssocTimeoutAction when
// the queue is worked off, in order with the other messages of this machine.
void MlmeAssocTimeoutTimerCallback(void*, PortContext* port, PlatformTimer*, void*) {
    if (port == nullptr || TimersStopped(port->Adapter)) return;
    MlmeEnqueue(port->Adapter, port, ASSOC_STATE_MACHINE, AssocMsgAssocTimeout, 0, 0, nullptr);
}

void MlmeAssocDisAssocTimeoutTimerCallback(void*, PortContext* port, PlatformTimer*, void*) {
    if (port == nullptr || TimersStopped(port->Adapter)) return;
    MlmeEnqueue(port->Adapter, port, ASSOC_STATE_MACHINE, AssocMsgDisassocTimeout, 0, 0, nullptr);
}

void MlmeAssocConnectionStartTimeoutTimerCallback(void*, PortContext* port, PlatformTimer*, void*) {
    if (port == nullptr || TimersStopped(port->Adapter)) return;
    PlatformIndicateResetAllStatus(port->Adapter, port);
}

// Resets the connection status shown to the OS, then clears what a half-finished connect leaves
// behind: the key-ready mark of a roam, so the next attempt does not count on those keys, and the
// SAE timer.
void MlmeAssocConnectionCompleteTimeoutTimerCallback(void*, PortContext* port, PlatformTimer*,
                                                     void*) {
    if (port == nullptr || TimersStopped(port->Adapter)) return;
    PlatformIndicateResetAllStatus(port->Adapter, port);
    if (port->RoamFlag != 0 && port->FtKeysReady != 0) port->FtKeysReady = 0;
    PlatformCancelTimer(&port->SaeTimer, nullptr);
}
