// The connection parameters the OS sets: PMKIDs and fast-transition
// elements, the fast-transition result, the SAE commit and confirm, the
// neighbour report, the privacy exemption list and the connection-quality
// hint.
#include <algorithm>
#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_sae.h"
#include "driver/Common/mlme/mlmeassoc_types.h"
#include "driver/Common/mlme/mlmeauth.h"
#include "driver/Common/mlme/mlmeconnect_steps.h"
#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/recv_data.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wdiproperty.h"
#include "driver/platform/wdi/wditask_connect.h"
#include "os/kernel/clock.h"
#include "os/wdi/tlv_conn.h"

namespace {

// These three are the statuses PostAuthResult hands to the control state machine. The refused
// value is declared 32 bits wide but travels as a uint16_t, so any replacement must fit in 16
// bits.
constexpr uint32_t kFtResultRefused = 81;
constexpr uint16_t kAuthResultOk = 0;
constexpr uint16_t kAuthResultFailed = 16;
constexpr uint32_t kSaeStatusFailure = 1;
constexpr uint32_t kHintPowerSaving = 1;
constexpr uint32_t kHintLowLatency = 2;
constexpr uint32_t kHintOther1 = 3;
constexpr uint32_t kHintOther2 = 4;
// The level passed to NdisWdiSetOidDot11PowerMgmtRequest for the power-saving hint; the other
// hints pass 0.
constexpr uint32_t kPmPowerSaving = 8;
// Port sub-states of the Wi-Fi Direct roles on a station-type port.
constexpr uint32_t kPortSubStateClient = 1;
constexpr uint32_t kPortSubStateGoOperating = 3;
// Returned both for a low-latency hint and for a power level when the port has no role or is an
// access point.
constexpr NTSTATUS kLowLatencyRefused = MakeStatus(0xC0010017);

// Turns a parsed array into a span. A null pointer or a zero count gives an empty span, so callers
// can test the size without checking the pointer. The span borrows the parser's memory and must
// not outlive the request.
std::span<const uint8_t> Bytes(const os::wdi::TlvArray& a) {
    if (a.Elements == nullptr || a.Count == 0) return {};
    return {static_cast<const uint8_t*>(a.Elements), a.Count};
}

// Stores an element the OS gave; one that does not fit the buffer leaves it
// empty and fails the request.
NTSTATUS Store(uint8_t* buffer, uint32_t capacity, uint32_t* length,
               std::span<const uint8_t> value) {
    *length = 0;
    // The length was zeroed above, so a refused value cannot leave the previous length standing
    // beside the old bytes.
    if (value.size() > capacity) return NDIS_STATUS_INVALID_LENGTH;
    if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
    *length = static_cast<uint32_t>(value.size());
    return STATUS_SUCCESS;
}

// Reports the outcome of an authentication step by queueing a two-byte status for the control
// state machine, rather than by changing that machine's state here. The SAE and fast-transition
// handlers both finish through it.
void PostAuthResult(AdapterContext* adapter, PortContext* port, uint16_t status) {
    MlmeEnqueue(adapter, port, MLME_CNTL_STATE_MACHINE, CntlMsgAuthResult, sizeof(status), 0,
                &status);
}

// The length checks of an SAE request, made before anything is kept.
bool SaeRequestFits(const os::wdi::WdiSaeParameters& p) {
    using namespace os::wdi;
    const bool commit =
        p.RequestType == SAE_REQUEST_COMMIT || p.RequestType == SAE_REQUEST_COMMIT_H2E;
    // A commit's length depends on its form and on its optional parts, so the token and
    // rejected-groups presence bits go into the calculation with the counts. A result of 0 means
    // that the frame cannot be built. Request types other than commit and confirm carry no
    // variable parts and pass.
    if (commit) {
        const bool token = (p.Presence & WDI_SAE_TOKEN_PRESENT) != 0;
        const bool rejected = (p.Presence & WDI_SAE_REJECTED_GROUPS_PRESENT) != 0;
        return SaeCommitFrameLength(p.RequestType == SAE_REQUEST_COMMIT_H2E ? 1 : 0, p.Scalar.Count,
                                    p.Element.Count, p.AntiCloggingToken.Count,
                                    p.RejectedGroups.Count, token, rejected) != 0;
    }
    if (p.RequestType == SAE_REQUEST_CONFIRM) return SaeConfirmFrameLength(p.Confirm.Count) != 0;
    return true;
}

// The accepted SAE request's effects, under the handler's mark.
void ApplySaeRequest(AdapterContext* adapter, PortContext* port,
                     const os::wdi::WdiSaeParameters& p, const SaeParams& params,
                     const uint8_t* body, uint32_t bodyLength);

}  // namespace

// ---------------------------------------------------------------- SAE

NTSTATUS WdiPropertySetSAEParams(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* parsed) {
    using namespace os::wdi;
    // The handler works in two stages. It first checks the lengths, fills a local SaeParams and
    // builds the message body on the stack, and can fail at any of these points with the port
    // unchanged. Only then does it claim the MLME handler and let ApplySaeRequest write to the
    // port and queue messages.
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    const auto& p = *static_cast<const WdiSaeParameters*>(parsed);
    if (!SaeRequestFits(p)) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "SAE request type %u too long for its frame: refused",
                 p.RequestType);
        return NDIS_STATUS_INVALID_LENGTH;
    }

    SaeParams params;
    std::memcpy(params.PeerAddress, p.PeerAddress, 6);
    params.RequestType = p.RequestType;
    // Status has its own presence flag because 0 is a meaningful status: ApplySaeRequest must tell
    // a reported success from a field that was not sent.
    if ((p.Presence & WDI_SAE_STATUS_PRESENT) != 0) {
        params.Status = p.Status;
        params.PresenceFlags |= SAE_PARAMS_STATUS_PRESENT;
    }
    const bool commit =
        p.RequestType == SAE_REQUEST_COMMIT || p.RequestType == SAE_REQUEST_COMMIT_H2E;
    // These stay empty unless both the request type and the presence bit call for them, so a
    // confirm request never carries commit fields into the body and a commit never carries a
    // confirm value.
    std::span<const uint8_t> scalar, element, token, rejected, confirm;
    if (commit) {
        if ((p.Presence & WDI_SAE_SCALAR_PRESENT) != 0) scalar = Bytes(p.Scalar);
        if ((p.Presence & WDI_SAE_ELEMENT_PRESENT) != 0) element = Bytes(p.Element);
        // The flag follows the presence bit and not the length, so a token that is present but
        // empty is still marked as present. The rejected groups are treated the same way.
        if ((p.Presence & WDI_SAE_TOKEN_PRESENT) != 0) {
            token = Bytes(p.AntiCloggingToken);
            params.CommitFlags |= SAE_COMMIT_TOKEN_PRESENT;
        }
        if ((p.Presence & WDI_SAE_REJECTED_GROUPS_PRESENT) != 0) {
            rejected = Bytes(p.RejectedGroups);
            params.CommitFlags |= SAE_COMMIT_REJECTED_GROUPS_PRESENT;
        }
        params.FiniteCyclicGroup = p.FiniteCyclicGroup;
    } else if (p.RequestType == SAE_REQUEST_CONFIRM) {
        if ((p.Presence & WDI_SAE_CONFIRM_PRESENT) != 0) confirm = Bytes(p.Confirm);
        if ((p.Presence & WDI_SAE_SEND_CONFIRM_PRESENT) != 0) params.SendConfirm = p.SendConfirm;
    }
    alignas(8) uint8_t body[MAX_MLME_MSG_LEN];
    const uint32_t bodyLength =
        SaeBuildMessageBody(std::span<uint8_t, MAX_MLME_MSG_LEN>(body), params, scalar, element,
                            token, rejected, confirm);
    // A zero length is the builder's failure answer. It is tested before the claim, so this return
    // has nothing to release.
    if (bodyLength == 0) return NDIS_STATUS_INVALID_LENGTH;
    // The parameter record and the machines' states are the MLME thread's:
    // the OS answers an indication the SAE machine raised from inside an
    // action, so this changes them only once no message runs.
    const bool claimed = MlmeClaimHandler(adapter);
    ApplySaeRequest(adapter, port, p, params, body, bodyLength);
    // The release is paired with a successful claim only. A return added between the two calls
    // would leave the handler claimed.
    if (claimed) MlmeReleaseHandler(adapter);
    return STATUS_SUCCESS;
}

namespace {

// Records the parameters, queues the SAE machine's message for a commit or confirm, and then acts
// on any status the request reports. The steps are independent, so one request can both queue a
// message and post an authentication result.
void ApplySaeRequest(AdapterContext* adapter, PortContext* port,
                     const os::wdi::WdiSaeParameters& p, const SaeParams& params,
                     const uint8_t* body, uint32_t bodyLength) {
    using namespace os::wdi;
    const bool commit =
        p.RequestType == SAE_REQUEST_COMMIT || p.RequestType == SAE_REQUEST_COMMIT_H2E;
    port->SaeParamsRecord = params;

    if (commit) {
        // The control machine is put into its waiting state, and the hash-to-element mode is
        // stored, before the commit is queued. The SAE machine then finds both in place when it
        // handles the message.
        port->CntlMachine.CurrState = CntlStateWaitAuth;
        port->SaeH2eMode.store(p.RequestType == SAE_REQUEST_COMMIT_H2E ? 1 : 0);
        MlmeEnqueue(adapter, port, SAE_STATE_MACHINE, SaeMsgCommitRequest, bodyLength, 0, body);
    } else if (p.RequestType == SAE_REQUEST_CONFIRM) {
        MlmeEnqueue(adapter, port, SAE_STATE_MACHINE, SaeMsgConfirmRequest, bodyLength, 0, body);
    }

    // An explicit status outranks the request type: status 0 on a failure-type request takes the
    // success branch, because the type is consulted only when no status was sent.
    // SAE_STATUS_HASH_TO_ELEMENT counts as success too. A status that is neither a success value
    // nor 1 changes nothing here.
    const bool statusPresent = (params.PresenceFlags & SAE_PARAMS_STATUS_PRESENT) != 0;
    if (statusPresent && (params.Status == 0 || params.Status == SAE_STATUS_HASH_TO_ELEMENT)) {
        // Success ends the exchange, so the wait and retry counters and both machines return to
        // their initial values before the result is posted.
        port->SaeWait = 0;
        port->SaeRetry = 0;
        port->SaeMachine.CurrState = 0;
        port->AuthMachine.CurrState = 0;
        PostAuthResult(adapter, port, kAuthResultOk);
    } else if ((statusPresent && params.Status == kSaeStatusFailure) ||
               (!statusPresent && p.RequestType == SAE_REQUEST_FAILURE)) {
        if (++port->SaeRetry == 0) {
            MlmeSAEResendReset(adapter, port);
            port->SaeWait = 0;
            port->SaeMachine.CurrState = 0;
            WdiGeneratorEventIndicateSAE(adapter, port, nullptr, 0, params.PeerAddress,
                                         WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED);
        } else {
            port->SaeWait = 0;
            port->SaeMachine.CurrState = 0;
            port->AuthMachine.CurrState = 0;
            PostAuthResult(adapter, port, kAuthResultFailed);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- association parameters

NTSTATUS WdiPropertySetAssociationParameters(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                             void* parsed) {
    using namespace os::wdi;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    const auto& p = *static_cast<const WdiAssociationParameters*>(parsed);
    // A null array counts as an empty list. An empty list returns success before the table is
    // cleared, so it leaves the stored PMKIDs in place and does not erase them.
    const uint32_t count = p.BssidEntries.Elements != nullptr ? p.BssidEntries.Count : 0;
    if (count == 0) return STATUS_SUCCESS;
    const auto* entries = static_cast<const WdiBssidEntryParameters*>(p.BssidEntries.Elements);

    // Every length first: a refused message changes nothing, not even the
    // PMKID table.
    for (uint32_t i = 0; i < count; ++i) {
        // Only the first entry that carries extra elements is checked, because only that one is
        // stored further down. With elements in entries 1 and 2, both loops skip entry 0, use
        // entry 1 and stop. The two loops must keep picking the same entry.
        if ((entries[i].Presence & WDI_BSSID_ENTRY_EXTRA_IES_PRESENT) == 0) continue;
        if (Bytes(entries[i].ExtraIes).size() > CONN_EXTRA_IES_MAX) return NDIS_STATUS_INVALID_LENGTH;
        break;
    }
    const WdiBssidEntryParameters& first = entries[0];
    // Fast-transition elements are taken from the first entry only, and only when its BSSID is the
    // target of the current connection attempt. For any other BSSID they are ignored without an
    // error.
    const bool ftTarget = std::memcmp(first.Bssid, adapter->ConnectAttempt.TargetBssid, 6) == 0;
    if (ftTarget) {
        const bool initial = (first.Presence & WDI_BSSID_ENTRY_FT_INITIAL_PRESENT) != 0;
        const bool reassoc = (first.Presence & WDI_BSSID_ENTRY_FT_REASSOC_PRESENT) != 0;
        // These limits are checked before the table is cleared, for the same reason as the extra
        // elements above. Each group is measured only when its presence bit is set.
        if ((initial && Bytes(first.FtInitial.Mde).size() > CONN_ELEMENT_MAX) ||
            (reassoc && (Bytes(first.FtReassoc.Mde).size() > CONN_ELEMENT_MAX ||
                         Bytes(first.FtReassoc.Fte).size() > CONN_ELEMENT_MAX))) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
    }

    // The new list replaces the old one rather than merging with it, so the count, the slots and
    // the valid marks are all cleared first.
    adapter->PmkidCount = 0;
    for (PmkidEntry& slot : adapter->PmkidTable) slot = PmkidEntry{};
    std::memset(adapter->PmkidValid, 0, sizeof(adapter->PmkidValid));
    // The bound is on entries examined, not on PMKIDs stored, which keeps the slot index in range
    // because it never exceeds i. Entries without a PMKID leave no gap: if entries 0 and 2 carry
    // one, they land in slots 0 and 1.
    for (uint32_t i = 0; i < std::min(count, CONNECT_PMKID_SLOTS); ++i) {
        if ((entries[i].Presence & WDI_BSSID_ENTRY_PMKID_PRESENT) == 0) continue;
        const uint32_t slot = adapter->PmkidCount;
        std::memcpy(adapter->PmkidTable[slot].Bssid, entries[i].Bssid, 6);
        std::memcpy(adapter->PmkidTable[slot].Pmkid, entries[i].Pmkid, 16);
        adapter->PmkidValid[slot] = 1;
        ++adapter->PmkidCount;
    }
    // From here on a failure is remembered but does not stop the work, so an error return can
    // leave some of the values already replaced.
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        if ((entries[i].Presence & WDI_BSSID_ENTRY_EXTRA_IES_PRESENT) == 0) continue;
        std::memcpy(port->ExtraAssocIesBssid, entries[i].Bssid, 6);
        const NTSTATUS s = WdiConnectReplaceElements(adapter, &port->ExtraAssocIes,
                                                     &port->ExtraAssocIesLen,
                                                     Bytes(entries[i].ExtraIes), CONN_EXTRA_IES_MAX);
        if (s != STATUS_SUCCESS) status = s;
        break;
    }
    // The fast-transition elements are the ones authentication and
    // association send: a value of the OS's replaces the one taken over at
    // the join.
    if (ftTarget) {
        // Saves one element into a port blob and turns a failed save into an out-of-resources
        // status. The caller carries on with the remaining elements.
        auto save = [&](MlmeBlob* blob, std::span<const uint8_t> bytes) {
            if (!MlmeSaveBlob(adapter, blob, bytes, FT_ELEMENT_POOL_TAG)) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            }
        };
        if ((first.Presence & WDI_BSSID_ENTRY_FT_INITIAL_PRESENT) != 0) {
            save(&port->FtMdie, Bytes(first.FtInitial.Mde));
        }
        // Runs after the initial-association group, so when both groups are present the mobility
        // element from this one is the value that stays in FtMdie.
        if ((first.Presence & WDI_BSSID_ENTRY_FT_REASSOC_PRESENT) != 0) {
            save(&port->FtMdie, Bytes(first.FtReassoc.Mde));
            save(&port->FtIe, Bytes(first.FtReassoc.Fte));
            std::memcpy(port->PmkR0Name, first.FtReassoc.PmkR0Name, sizeof(port->PmkR0Name));
        }
    }
    return status;
}

// ---------------------------------------------------------------- fast transition

NTSTATUS WdiPropertySetFastBssTransitionParameters(AdapterContext* adapter,
                                                   NDIS_OID_REQUEST* request, void* parsed) {
    using namespace os::wdi;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    const auto& p = *static_cast<const WdiFastBssTransitionParameters*>(parsed);
    // A result is accepted only while one is awaited on a port with fast transition enabled and
    // both capability bytes non-zero. Anything else is answered with success and ignored, so a
    // late or repeated result cannot disturb the connection.
    if (port->FtEnabled == 0 || port->FtCapability[0] == 0 || port->FtCapability[1] == 0 ||
        port->FtParamsAwaited != 1) {
        DBGPRINT(DBG_WDI, DBG_LVL_INFO, "fast-transition result not awaited");
        return STATUS_SUCCESS;
    }
    // The wait is over whichever way the result goes, so the timer is cancelled before the outcome
    // is worked out and posted.
    PlatformCancelTimer(&port->AuthTimer, nullptr);
    // The outcome starts as a refusal with FtReady cleared, and only the complete set of elements
    // below changes that. Every path not explicitly accepted therefore posts 81.
    uint16_t result = kFtResultRefused;
    port->FtReady = 0;
    if (p.Status == 0) {
        // Each element must be present and fit its buffer. The three are evaluated as separate
        // statements, so a bad one does not keep the others from being stored; FtReady, not the
        // stored lengths, tells whether the set can be used.
        const bool rsn = (p.Presence & WDI_FT_RSN_PRESENT) != 0 &&
                         Store(port->FtAuthRsn, FT_RSN_ELEMENT_MAX, &port->FtAuthRsnLength,
                               Bytes(p.RsnElement)) == STATUS_SUCCESS;
        const bool mde = (p.Presence & WDI_FT_MDE_PRESENT) != 0 &&
                         Store(port->FtAuthMde, CONN_ELEMENT_MAX, &port->FtAuthMdeLength,
                               Bytes(p.Mde)) == STATUS_SUCCESS;
        const bool fte = (p.Presence & WDI_FT_FTE_PRESENT) != 0 &&
                         Store(port->FtAuthFte, CONN_ELEMENT_MAX, &port->FtAuthFteLength,
                               Bytes(p.Fte)) == STATUS_SUCCESS;
        // The RSN element may be present with no bytes, but the other two must not be empty. An
        // RSN of 0 bytes with a 5-byte Mde and a non-empty Fte gives result 0, while an Mde of 0
        // bytes leaves 81.
        if (rsn && mde && fte && port->FtAuthMdeLength != 0 && port->FtAuthFteLength != 0) {
            port->FtReady = 1;
            result = 0;
        }
    }
    // Cleared before the result is posted, so each wait yields one result; a second message then
    // stops at the test above.
    port->FtParamsAwaited = 0;
    PostAuthResult(adapter, port, result);
    // Success means only that the message was handled. A refusal reaches the connection through
    // the posted result, not through this status.
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- neighbour report

NTSTATUS WdiPropertySetNeighborReportEntries(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                             void* parsed) {
    using namespace os::wdi;
    if (NdisWdiGetMpPortPtr(adapter, request) == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    const auto& p = *static_cast<const WdiNeighborReportParameters*>(parsed);
    const auto* entries = static_cast<const WdiNeighborReportEntry*>(p.Entries.Elements);
    // The loop only traces the entries and stores nothing. The pointer test covers a message whose
    // array is missing, whatever its count says.
    for (uint32_t i = 0; entries != nullptr && i < p.Entries.Count; ++i) {
        const uint8_t* b = entries[i].Bssid;
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE,
                 "neighbour %02x:%02x:%02x:%02x:%02x:%02x info 0x%08x class %u channel %u", b[0],
                 b[1], b[2], b[3], b[4], b[5], entries[i].BssidInformation,
                 entries[i].OperatingClass, entries[i].ChannelNumber);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- privacy exemption

NTSTATUS WdiPropertySetPrivacyExemptionList(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                            void* parsed) {
    using namespace os::wdi;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    const auto& p = *static_cast<const WdiPrivacyExemptionParameters*>(parsed);
    // A message without the list leaves the current exemptions alone. This differs from a list
    // that is present but empty, which clears them.
    if ((p.Presence & 0x1) == 0) return STATUS_SUCCESS;
    const uint32_t count = p.Entries.Elements != nullptr ? p.Entries.Count : 0;
    // A list longer than the table the receive path applies is refused
    // whole, and the old list stays.
    if (count > RX_EXEMPTION_SLOTS) return NDIS_STATUS_INVALID_LENGTH;
    const auto* in = static_cast<const WdiPrivacyExemptionEntry*>(p.Entries.Elements);
    // The count drops to 0 before the slots are rewritten and is set again after the last one, so
    // it never covers a slot that is still to be written.
    port->ExemptionCount = 0;
    for (uint32_t i = 0; i < RX_EXEMPTION_SLOTS; ++i) {
        // Slots past the new list are reset, not left with old entries: a list of two fills slots
        // 0 and 1 and empties the rest. The input pointer may be null when the count is 0, but
        // then no index passes the test and it is not read.
        port->Exemptions[i] =
            i < count
                ? RxExemptionEntry{in[i].EtherType, in[i].ExemptionActionType, in[i].PacketType}
                : RxExemptionEntry{};
    }
    port->ExemptionCount = count;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- connection quality

NTSTATUS NdisWdiSetOidDot11PowerMgmtRequest(AdapterContext* adapter, PortContext* port,
                                            uint32_t level) {
    // Chooses which port the level applies to and which level is really used, then applies it. The
    // target may be another port than the one asked for, and the level may be overridden with
    // PS_LEVEL_NONE. A null target means that nothing is applied, which still counts as success.
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    if (port->PortType == PORT_TYPE_NONE || port->PortType == PORT_TYPE_AP) {
        return kLowLatencyRefused;
    }
    if (level > PS_LEVEL_LIMIT) return NDIS_STATUS_INVALID_DATA;
    PortContext* target = nullptr;
    uint32_t applied = level;
    const uint32_t subState = port->PortSubState;
    const auto sleeps = [](const PortContext* p) {
        return (p->PortFlags.load() & PORT_FLAG_POWER_SAVE_ACTIVE) != 0;
    };
    if (subState == 0 && !IsAnyPortLowLatencyMode(adapter)) {
        // A group owner of this adapter must hear its clients: the station
        // stays awake while one runs.
        target = port;
        // The requested level is replaced, not refused: a request for level 8 while a group owner
        // runs is applied to this port as PS_LEVEL_NONE.
        if (P2pGroupOwnerRunning(adapter)) applied = PS_LEVEL_NONE;
    } else if (subState == kPortSubStateClient || subState == kPortSubStateGoOperating) {
        // A Wi-Fi Direct role shares the radio with the station: the OS's
        // request on it only ever wakes a sleeping station, or the client
        // role itself.
        PortContext* station = GetPortByType(adapter, PORT_TYPE_STATION);
        // The station is looked at first. The client role is woken only if no station is asleep,
        // and a group-owner port is never the target itself. If nothing sleeps, the target stays
        // null and the level is dropped.
        if (station != nullptr && sleeps(station)) {
            target = station;
            applied = PS_LEVEL_NONE;
        } else if (subState == kPortSubStateClient && sleeps(port)) {
            target = port;
            applied = PS_LEVEL_NONE;
        }
    }
    // A low-latency hint on any port keeps every station as it is.
    if (target == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_INFO, "power-saving level %u not applied (sub-state %u)", level,
                 subState);
        return STATUS_SUCCESS;
    }
    // Code at DISPATCH_LEVEL must not block, so there the change is queued as an internal command
    // with the chosen level as its payload. Below that level it is made directly.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        ZQEnqueueInternalCmd(adapter, target, INTERNAL_CMD_POWER_MGMT, &applied, sizeof(applied));
    } else {
        MlmeInfoPnpSetPowerMgmtMode(adapter, target, applied);
    }
    return STATUS_SUCCESS;
}

// Maps the OS's hint to adapter flags and a power level, then hands the level to
// NdisWdiSetOidDot11PowerMgmtRequest, whose status becomes the answer. PowerSaveRequest changes
// before that call, so it keeps the new value even if the level is refused or not applied.
NTSTATUS WdiPropertySetConnectionQuality(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                         void* parsed) {
    using namespace os::wdi;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    uint32_t hint = static_cast<const WdiConnectionQualityParameters*>(parsed)->Hint;
    // The registry setting overrides the hint whatever it was, so with ForcePS set the low-latency
    // branch and the unrecognised-hint branch are not reached.
    if (adapter->Registry.ForcePS != 0) hint = kHintPowerSaving;
    uint32_t pmValue = 0;
    switch (hint) {
        case kHintPowerSaving:
            adapter->PowerSaveRequest = 1;
            pmValue = kPmPowerSaving;
            break;
        case kHintLowLatency:
            // The port type is tested before any flag is changed, so a refused low-latency hint
            // leaves the adapter as it was.
            if (port->PortType == PORT_TYPE_NONE || port->PortType == PORT_TYPE_AP) {
                return kLowLatencyRefused;
            }
            adapter->PowerSaveRequest = 0;
            adapter->LowLatencyTime = os::Clock::SystemTime();
            // The port number indexes the per-port receive array, so it is bounded first. The
            // receive context may be absent, in which case the mark is skipped and the rest of the
            // hint still applies.
            if (adapter->RxPathContext != nullptr && port->PortNumber < MAX_PORT_NUM) {
                adapter->RxPathContext->PortRx[port->PortNumber].LowLatency = 1;
            }
            ZQCmdUpdateMiracastMode(adapter, 1);
            break;
        case kHintOther1:
        case kHintOther2:
            adapter->PowerSaveRequest = 0;
            DBGPRINT(DBG_WDI, DBG_LVL_INFO, "connection quality hint %u", hint);
            break;
        // An unknown hint is logged but not refused. PowerSaveRequest keeps its value, and level 0
        // is still passed on below.
        default:
            DBGPRINT(DBG_WDI, DBG_LVL_WARN, "connection quality hint %u not recognised", hint);
            break;
    }
    return NdisWdiSetOidDot11PowerMgmtRequest(adapter, port, pmValue);
}
