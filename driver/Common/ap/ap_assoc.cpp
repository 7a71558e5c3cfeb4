/*
 * Handles association and reassociation requests on the access point side, from the received frame
 * to the answer and the driver's client records. A request is parsed, checked against SSID, access
 * list and security element, and copied into the client's MacTableEntry, from which rates, PHY
 * kinds and protection flags are derived. Refusals and some port kinds are answered here at once;
 * otherwise the request goes to the OS and the client stays unaccepted until the response routine
 * runs. That routine builds and sends the frame, then either deletes the entry or completes it,
 * and reports the result to the OS. Protection state is shared across clients through the port,
 * and the last part lays out the flat records that describe these events to the OS.
 */
#include "driver/Common/ap/ap_assoc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/Common/ap/ap_beacon.h"
#include "driver/Common/ap/ap_disassoc.h"
#include "driver/Common/ap/ap_rsn.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/common.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/he/he.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/p2p/p2p_go_assoc.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/hal/chips/txd_common.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/wdidatapath.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "os/kernel/clock.h"

namespace {

// Management frame subtypes of 802.11: 1 is an association response, 3 a reassociation response.
constexpr uint8_t kSubtypeAssocRsp = 1;
constexpr uint8_t kSubtypeReassocRsp = 3;
constexpr uint32_t kCallerApAssoc = 0x00C40000;
constexpr uint32_t kSubStateAdhoc = 4;
constexpr uint32_t kMgmtTokenCounter = 3;
constexpr size_t kHeader = MGMT_HEADER_LENGTH;
constexpr uint32_t kApAssocWorkTag = os::PoolTag("00ZQ");

// Written to PeerState once a successful response has been handled; AssocRequest then ignores
// further requests from that client.
constexpr uint32_t kPeerStateAccepted = 3;
constexpr uint32_t kAssocAuthenticated = 1;
constexpr uint32_t kAssocAssociated = 2;
constexpr uint32_t kWpsRegistrar = 5;
constexpr uint32_t kAuthWpsOnly = 0x80000004;

// Legacy rate index to its rate in 500 kbit/s units.
constexpr uint8_t kLegacyRates[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
// Position of 22 in kLegacyRates (22 x 500 kbit/s). Indexes 0 to 3 are the CCK rates and 4 to 11
// the OFDM rates, so comparing with this constant tells the two apart.
constexpr uint8_t kRateIndex11Mbps = 3;
constexpr uint8_t kQuirkOuis[5][3] = {
    {0x00, 0x09, 0xBF}, {0x00, 0x16, 0x56}, {0x00, 0x19, 0xFD}, {0x00, 0x1A, 0xE9}, {0x00, 0x1B, 0x7A}};

// Mode codes written into the rate words by WRITE_PHY_CFG_MODE.
constexpr uint8_t kPhyCck = 0, kPhyOfdm = 1, kPhyHtMixed = 2, kPhyHtGreenfield = 3, kPhyVht = 4;

// Decides whether a port demands a security element from its clients; APBuildAssociation refuses a
// request without one on such a port, apart from the exceptions tested there.
bool SecuredAuth(uint32_t mode) {
    return (mode >= 3 && mode <= 7) || mode == AP_AUTH_MIXED || mode == AP_AUTH_MIXED_PSK;
}

// A rate of 22, and a rate that is not in the table, both end at the final return and give index
// 3. So 108 gives 11 and 12 gives 4, while 0 (a request with no rates) gives 3, the same as a
// client that tops out at 11 Mbit/s.
uint8_t RateIndexOf(uint8_t rate) {
    for (uint8_t i = 0; i < 12; ++i) {
        if (kLegacyRates[i] == rate && rate != 22) return i;
    }
    return kRateIndex11Mbps;
}

// Ports for which the OS decides on the request; for the others AssocRequest sends the response
// itself.
bool AnswersThroughOs(const PortContext* port) {
    return port->PortSubState == 2 || port->PortType == PORT_TYPE_P2P_GO ||
           port->PortType == PORT_TYPE_AP;
}

// The port's HT settings word: bits 0-1 bandwidth, 4 greenfield, 5 and 6
// short GI in 20 and 40 MHz, 7 transmit STBC.
uint16_t PortHtSettings(const PortContext* port) { return port->HtPhyInfo; }

// Works out the highest HT or VHT rate that client and port share and writes it to TxRateMax field
// by field. The request must carry HT capabilities, and LegacyRates must have run before, because
// fields not written here keep what it left.
void HtRates(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
             const ApAssocReqInfo& request) {
    const uint8_t* ht = request.HtCapabilities;
    const uint16_t clientCap = static_cast<uint16_t>(ht[0] | ht[1] << 8);
    const uint16_t settings = PortHtSettings(port);
    uint32_t* max = &entry->TxRateMax;
    // Bit 4 is greenfield in both words, and both sides must have it. Otherwise mixed mode is
    // chosen and the port is marked, which the protection bits of the HT operation state depend
    // on.
    if ((clientCap & 0x10) != 0 && (settings & 0x10) != 0) {
        WRITE_PHY_CFG_MODE(adapter, max, kPhyHtGreenfield);
    } else {
        WRITE_PHY_CFG_MODE(adapter, max, kPhyHtMixed);
        port->NonGfPresent = 1;
        port->ApHtProtection |= 0x4;
    }
    const bool vhtPort = port->Cfg.VhtCapable != 0 && port->Band == BAND_5G;
    // A VHT client on a 5 GHz VHT port gets fixed starting values here, not a negotiated MCS; its
    // capability body is kept in the entry.
    if (vhtPort && request.VhtLength != 0) {
        entry->VhtPresent = 1;
        WRITE_PHY_CFG_MCS(adapter, max, 7);
        WRITE_PHY_CFG_STBC(adapter, max, 0);
        WRITE_PHY_CFG_SHORT_GI(adapter, max, 1);
        WRITE_PHY_CFG_MODE(adapter, max, kPhyVht);
        WRITE_PHY_CFG_BW(adapter, max, 2);
        WRITE_PHY_CFG_NSS(adapter, max, 1);
        std::memcpy(entry->VhtCapBody, request.VhtCapabilities, sizeof entry->VhtCapBody);
    } else {
        // Bit 1 of the client's word is 40 MHz support. Short GI is then judged by the bit for the
        // chosen width: 0x40 at 40 MHz, 0x20 at 20 MHz. A client word of 0x62 with settings 0x41
        // gives 40 MHz with short GI; with settings 0x20 it gives 20 MHz with short GI.
        if ((clientCap & 0x2) != 0 && (settings & 0x3) != 0) {
            WRITE_PHY_CFG_BW(adapter, max, 1);
            WRITE_PHY_CFG_SHORT_GI(adapter, max,
                                   ((clientCap & 0x40) != 0 && (settings & 0x40) != 0) ? 1 : 0);
        } else {
            WRITE_PHY_CFG_BW(adapter, max, 0);
            WRITE_PHY_CFG_SHORT_GI(adapter, max,
                                   ((clientCap & 0x20) != 0 && (settings & 0x20) != 0) ? 1 : 0);
            // Set for the whole port, also when the port itself is the side limited to 20 MHz.
            // APUpdateHtProtection therefore looks at it only when the port's width bits are 1.
            port->Only20Present = 1;
        }
        // The highest MCS both sides have, under the port's own fixed one.
        uint8_t portCap[26];
        uint8_t portOp[22];
        ApHtBodies(port, portCap, portOp);
        int mcs = 0;
        // The supported MCS bitmap starts at byte 3 of the HT capabilities body, after two bytes
        // of capability info and one of A-MPDU parameters. The scan runs downwards, so the first
        // common bit is the highest. If the client has 0xFF in bytes 3 and 4 but the port only in
        // byte 3, MCS 15 to 8 fail and 7 is taken. With no common bit the result stays 0.
        for (int n = 23; n >= 0; --n) {
            const uint8_t bit = static_cast<uint8_t>(1u << (n % 8));
            if ((portCap[3 + n / 8] & bit) != 0 && (ht[3 + n / 8] & bit) != 0) {
                mcs = n;
                break;
            }
        }
        // Bits 4 to 9 hold the port's fixed MCS. It can only lower the result: a fixed 4 turns a
        // common MCS 15 into 4, while a fixed 20 leaves it at 15.
        const uint32_t fixed = (port->PortPhyConfig >> 4) & 0x3F;
        if (fixed != PORT_PHY_CONFIG_AUTO_MCS && fixed < static_cast<uint32_t>(mcs)) {
            mcs = static_cast<int>(fixed);
        }
        WRITE_PHY_CFG_MCS(adapter, max, static_cast<uint32_t>(mcs));
    }
    // Bits 8 and 9 of the client's word say how many streams it can receive with STBC.
    // Transmitting that way needs the port's own transmit bit as well.
    WRITE_PHY_CFG_STBC(adapter, max, ((clientCap & 0x300) != 0 && (settings & 0x80) != 0) ? 1 : 0);
    // Bits 2 to 4 are the minimum MPDU start spacing, raised to at least 5, and bits 0 and 1 the
    // length exponent. A byte of 0x0B asks for spacing 2 and is stored as 5, with exponent 3.
    // MaxAmpduKB thus holds the exponent code from 0 to 3, not a number of kilobytes.
    const uint8_t ampdu = request.HtCapabilities[2];
    entry->MinMpduStartSpacing = std::max<uint8_t>(static_cast<uint8_t>((ampdu >> 2) & 0x7), 5);
    entry->MaxAmpduKB = static_cast<uint8_t>(ampdu & 0x3);
    // These flags are added to a word that APBuildAssociation has just assigned afresh. Running
    // this before that assignment would lose them.
    if ((clientCap & 0x20) != 0) entry->PeerCapFlags |= 0x10;
    if ((clientCap & 0x40) != 0) entry->PeerCapFlags |= 0x20;
    if ((clientCap & 0x80) != 0) entry->PeerCapFlags |= 0x100;
    if ((clientCap & 0x300) != 0) entry->PeerCapFlags |= 0x200;
    entry->TxRateCurrent = entry->TxRateMax;
}

// Gives the current, highest and lowest rate words the same legacy rate. For an HT client HtRates
// later replaces the first two, so TxRateMin is what stays at the legacy rate.
void LegacyRates(AdapterContext* adapter, MacTableEntry* entry, uint8_t index) {
    uint32_t* words[3] = {&entry->TxRateCurrent, &entry->TxRateMax, &entry->TxRateMin};
    // Each word is cleared first because the macros below write single fields and would leave bits
    // of an earlier association in the rest.
    for (uint32_t* w : words) {
        *w = 0;
        if (index <= kRateIndex11Mbps) {
            WRITE_PHY_CFG_MODE(adapter, w, kPhyCck);
            WRITE_PHY_CFG_MCS(adapter, w, index);
        } else {
            // OFDM rates start at index 4, so index 6 (24 in the table, 12 Mbit/s) is passed on as
            // OFDM rate number 2.
            WRITE_PHY_CFG_MODE(adapter, w, kPhyOfdm);
            WRITE_PHY_CFG_MCS(adapter, w, OfdmRateCode(index - 4u));
        }
    }
}

// The road of the OS: the request goes to the OS, which answers through
// its association-response task.
void IndicateToOs(AdapterContext* adapter, PortContext* port, MacTableEntry* entry, bool reassoc,
                  std::span<const uint8_t> frame) {
    // The OS gets the request body without the MAC header. The frame must be at least kHeader
    // bytes long here, since subspan with an offset past the end is undefined.
    WdiEventIndicationApAssociationRequestReceived(adapter, port, entry->Addr,
                                                   reassoc ? 1 : 0, frame.subspan(kHeader));
}

// The answer to a request the full table cannot take: status 17 to the
// sender, which has no entry (nor gets one).
void SendNoRoomResponse(AdapterContext* adapter, PortContext* port, const uint8_t to[6],
                        bool reassoc) {
    // The response is built for a blank entry that carries the address
    // alone (no association id, nothing the client asked for); the entry
    // lives in the pool, not on the MLME thread's stack.
    void* work = nullptr;
    if (ALLOC_MEM(adapter, &work, sizeof(MacTableEntry), kApAssocWorkTag) != STATUS_SUCCESS ||
        work == nullptr) {
        return;
    }
    // Value initialisation leaves the association id and the request flags at zero, so the builder
    // adds no HT, VHT, HE or WMM element for this client.
    auto* stranger = new (work) MacTableEntry{};
    std::memcpy(stranger->Addr, to, 6);
    uint8_t* block = nullptr;
    uint32_t length = 0;
    if (MlmeAllocateMemoryEx(adapter, kCallerApAssoc, &block) == STATUS_SUCCESS &&
        block != nullptr) {
        length = MgntPktConstructAPPeerAssocActionFrame(
            adapter, port, stranger, AP_STATUS_NO_ROOM, reassoc ? 1 : 0,
            std::span<uint8_t>(block, std::min<uint32_t>(MAX_MLME_MSG_LEN, AP_ASSOC_RSP_MAX)));
        // A length of 0 is the builder's failure sign. The block is released here, and the same
        // zero ends the function below once the temporary entry is gone.
        if (length == 0) MlmeFreeMemory(adapter, block);
    }
    // The entry was made with placement new, so its destructor has to be called by hand before the
    // raw memory is returned.
    stranger->~MacTableEntry();
    FreeMemoryWithMetaData(work, sizeof(MacTableEntry));
    if (length == 0) return;
    const uint8_t token = NextSeqToken(adapter, kMgmtTokenCounter, true);
    if (NdisCommonHifMiniportMMRequest(adapter, block, length, token) != STATUS_SUCCESS) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "status 17 answer not sent");
    }
}

// Shared path of both request kinds; reassoc selects the parser and later the response subtype.
// The checks run from the cheapest refusal to the full build, and the entry is filled only after
// the frame has been matched to this port and to a known client.
void AssocRequest(AdapterContext* adapter, MlmeQueueElement* element, bool reassoc) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element == nullptr) return;
    // The reported length is capped at the size of an MLME message, so the parsers never see a
    // span longer than that.
    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN));
    // The parse record holds the request's larger elements; it lives in the
    // pool, not on the MLME thread's stack.
    void* work = nullptr;
    if (ALLOC_MEM(adapter, &work, sizeof(ApAssocReqInfo), kApAssocWorkTag) != STATUS_SUCCESS ||
        work == nullptr) {
        return;
    }
    auto* request = new (work) ApAssocReqInfo{};
    // Releases the parse record at each return below. Nothing that outlives this function may
    // therefore keep a pointer into request; what is needed later is copied into the entry.
    struct Free {
        void* w;
        ~Free() { FreeMemoryWithMetaData(w, sizeof(ApAssocReqInfo)); }
    } freeOnExit{work};
    const bool parsed = reassoc ? ApSanityPeerReassocReqSanity(adapter, port, frame, request)
                                : ApSanityPeerAssocReqSanity(adapter, port, frame, request);
    // A frame that does not parse is dropped without an answer, as are the SSID mismatch and the
    // access list refusal below.
    if (!parsed) return;
    // Lengths are compared first, so memcmp only sees names of equal length and a request for a
    // mere prefix of the port's name does not match.
    if (request->SsidLength != port->GoSsidLength ||
        std::memcmp(request->Ssid, port->GoSsid, port->GoSsidLength) != 0) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "association request for another SSID");
        return;
    }
    if (!ApCheckAccessControlList(adapter, request->Addr2)) return;
    MacTableEntry* entry = MacTableLookup(adapter, port, request->Addr2);
    if (entry == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "association request of a client that did not authenticate");
        // A full table is why it could not: it is told so (status 17).
        // Otherwise it is a stranger's class-2 frame.
        if (adapter->MacTab.FreeCount == 0) {
            SendNoRoomResponse(adapter, port, request->Addr2, reassoc);
        } else {
            ApSendDeauthOnClassError(adapter, port, request->Addr2);
        }
        return;
    }
    // A malformed RSN element (or more than one) is refused as such, before
    // anything of it is read at its fixed offsets or reaches the OS.
    if (request->RsnInvalid) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "association request with an invalid RSN element");
        uint16_t status = AP_STATUS_INVALID_RSN;
        // A status other than success makes the response routine delete the client's entry, so
        // entry must not be used after this call.
        ApAssocSendAssocRspAction(adapter, port, entry, reassoc ? 1 : 0, &status, 0,
                                  frame.subspan(kHeader));
        return;
    }
    // A client that asks to associate waits for the answer afresh.
    if (entry->AssocState != kAssocAssociated) ApHoldPendingClient(adapter, port, entry);
    // The security element: a client whose element does not match is
    // disassociated with the reason of the first check that failed.
    const uint32_t auth = port->Cipher.AuthAlgorithm;
    // Only an element that is present is compared here. A secured port's request without one
    // passes this point and is judged in APBuildAssociation.
    if (auth >= 3 && auth != kAuthWpsOnly && request->RsnId != 0) {
        const uint16_t reason = ApWpaCheckClientElement(
            adapter, port, request->RsnId, {request->Rsn, request->RsnLength}, entry);
        if (reason != 0) {
            ApWpaDisassocPeer(adapter, port, entry, reason);
            return;
        }
    }
    // Written before the accepted test, so a repeated request from an accepted client still
    // refreshes these two fields while those below keep their values. Bits 0 and 1 of the
    // operating mode are the channel width.
    entry->OpModeNotifPresent = request->OperatingModeSeen ? 1 : 0;
    entry->OpModeWidth = static_cast<uint8_t>(request->OperatingMode & 0x3);
    if (entry->PeerState == kPeerStateAccepted) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "request of a client the OS accepted: ignored");
        return;
    }
    entry->Accepted = 0;
    entry->OsStatus = 1;
    uint8_t best = 0;
    // The top bit of a rate byte marks a basic rate and is masked off. Rates 0x82, 0x8B, 0x96 and
    // 0x6C become 2, 11, 22 and 108, so best is 108. With no rates it stays 0, which RateIndexOf
    // maps to index 3.
    for (uint8_t i = 0; i < request->RatesLength && i < AP_RATES_MAX; ++i) {
        best = std::max<uint8_t>(best, request->Rates[i] & 0x7F);
    }
    // The stored length is cut to the array size before it is used as the copy count, and the
    // array is cleared so that a shorter list leaves no rates of an earlier request behind.
    entry->SupRateLen = std::min<uint8_t>(request->RatesLength, sizeof entry->SupRate);
    std::memset(entry->SupRate, 0, sizeof entry->SupRate);
    std::memcpy(entry->SupRate, request->Rates, entry->SupRateLen);
    entry->ListenInterval = request->ListenInterval;
    // Reads SupRate and SupRateLen, so it has to follow the copy above.
    ApPeerRateFlagsUpdate(entry);
    const bool sixGhz = port->Band == BAND_6G;
    // The response builder reads these flags to choose its elements. They live in the entry
    // because on the OS path the answer comes after this request record has been freed.
    entry->ReqHtPresent = request->HtLength != 0 ? 1 : 0;
    entry->ReqVhtPresent = request->VhtLength != 0 ? 1 : 0;
    entry->ReqHePresent = request->HeSeen ? 1 : 0;
    entry->ReqP2pPresent = request->P2pLength != 0 ? 1 : 0;
    entry->ReqWmmPresent = request->Wmm ? 1 : 0;
    // Bit 2 of the first extended capabilities byte is extended channel switching. The mark
    // belongs to the port, so each request that gets this far overwrites it.
    port->ApClientEcsa = request->ExtCapLength != 0 && (request->ExtCapabilities[0] & 0x4) != 0;

    uint16_t aid = 0;
    // A refusal does not end the function here: the PHY fields below are filled either way and
    // status is acted on at the end.
    uint16_t status = APBuildAssociation(adapter, port, entry, *request, best, &aid);
    MlmeInfoSetSupportMCS(adapter, port, 0, entry, {entry->SupRate, entry->SupRateLen}, {},
                          request->HtCapabilities, request->HtLength != 0 ? 1 : 0);
    // The kinds of PHY the client brings.
    entry->PhyKinds = 0;
    if (request->HtLength != 0) entry->PhyKinds |= 0x10;
    if (request->VhtLength != 0 && port->Cfg.VhtCapable != 0 && port->Band == BAND_5G) {
        entry->PhyKinds |= 0x20;
        // The width starts from the client's 40 MHz bit, and an operating mode notification can
        // only narrow it. With that bit set and a notification of 0x11, the width goes from 2 to 1
        // and the stream count becomes 1 + 1 = 2. VhtStreams stays 255 when there is no
        // notification or it names more than two streams.
        entry->VhtOpWidth = (request->HtCapabilities[0] & 0x2) != 0 ? 2 : 0;
        entry->VhtStreams = 255;
        if (request->OperatingModeSeen) {
            entry->VhtOpWidth = std::min<uint8_t>(entry->VhtOpWidth, request->OperatingMode & 0x3);
            const uint8_t nss = (request->OperatingMode >> 4) & 0x7;
            if (nss < 2) entry->VhtStreams = static_cast<uint8_t>(nss + 1);
        }
    }
    // The negotiation is tried only when the port allows HE for clients. HeMark is then set
    // whatever the negotiation returns.
    if (request->HeSeen && ApClientHeAllowed(adapter, port)) {
        ApNegotiateClientHe(adapter, port, entry, request->HeCapabilities);
        entry->HeMark = 1;
    } else {
        // 6 GHz has no other PHY: a client there that sent HE capabilities
        // is an HE client whatever the port's HE byte says.
        entry->HeMark = request->HeSeen && sixGhz ? 1 : 0;
    }
    if (entry->HeMark != 0) entry->PhyKinds |= 0x40;
    bool cck = false, ofdm = false;
    for (uint8_t i = 0; i < entry->SupRateLen; ++i) {
        const uint8_t r = entry->SupRate[i] & 0x7F;
        if (r == 2 || r == 4 || r == 11 || r == 22) {
            cck = true;
        } else if (r != 0) {
            ofdm = true;
        }
    }
    // Channel numbers start again from 1 in the 6 GHz band, so a number below 15 means 2.4 GHz
    // only when the band is ruled out too.
    const bool g24 = port->Channel < 15 && !sixGhz;
    // A client with rates 2, 4, 11, 22 and 12 gets 0x3 on channel 6. On channel 36 the same list
    // gives 0x8, because CCK rates do not count outside 2.4 GHz.
    if (ofdm) entry->PhyKinds |= g24 ? 0x2 : 0x8;
    if (cck && g24) entry->PhyKinds |= 0x1;
    entry->PhyKindsCopy = entry->PhyKinds;
    // The lowest kind present wins: CCK before OFDM before HT. Kinds 0x1A (OFDM and HT) give 75,
    // 0x13 gives 0 because of its CCK bit, and HT alone gives 128.
    entry->KindsRateCode = (entry->PhyKinds & 0x1) != 0 ? 0
                           : (entry->PhyKinds & 0xA) != 0 ? 75
                           : (entry->PhyKinds & 0x10) != 0 ? 128 : 0;
    // The mask 0xB takes in CCK as well as both OFDM bits, so a client with CCK rates only also
    // sets OfdmMark, while its OfdmBand is 0.
    entry->OfdmMark = (entry->PhyKinds & 0xB) != 0 ? 1 : 0;
    entry->OfdmBand = (entry->PhyKinds & 0x2) != 0 ? 1 : (entry->PhyKinds & 0x8) != 0 ? 3 : 0;

    // The driver answers by itself when the build refused the client, during the registrar state,
    // and on ports the OS does not answer for. On the remaining path the client is already marked
    // associated, but PeerState changes only when the response routine is called with the
    // decision.
    if (status != AP_STATUS_SUCCESS || port->WpsStateWord == kWpsRegistrar ||
        !AnswersThroughOs(port)) {
        ApAssocSendAssocRspAction(adapter, port, entry, reassoc ? 1 : 0, &status, 0, frame.subspan(kHeader));
        return;
    }
    IndicateToOs(adapter, port, entry, reassoc, frame);
}

}  // namespace

// HE for clients needs the port's HE byte, and then either one of two adapter modes or a station
// port. The same test guards both the negotiation and the HE part of the response, so the two
// agree.
bool ApClientHeAllowed(const AdapterContext* adapter, const PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->HeEnable == 0) return false;
    const uint32_t mode = adapter->Defaults.WfdPhyMode;
    return mode == 2 || mode == 3 || port->PortType == PORT_TYPE_STATION;
}

bool ApNegotiateClientHe(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                         const uint8_t* clientHeCap) {
    if (adapter == nullptr || port == nullptr || entry == nullptr) return false;
    // The negotiation works in the adapter's record of the station's
    // target: a client of the access point borrows it, and the station
    // link beside it finds its own record unchanged afterwards.
    const TargetBssCaps station = adapter->TargetBssCaps;
    const bool checked = ZQCheckHe(adapter, port, entry->WlanIndex, clientHeCap, nullptr, 0,
                                   nullptr, nullptr);
    // Runs before the station's record is put back, while the adapter still holds what was
    // negotiated with this client. The restore happens on failure too.
    if (checked) HeUpdateMacTable(adapter, port, entry);
    adapter->TargetBssCaps = station;
    return checked;
}

static void ApPutResponseHe(AdapterContext* adapter, PortContext* port, ApFrameWriter& w) {
    uint8_t element[HE_CAP_IE_MAX];
    uint32_t n = 0;
    HeBuildCapIE(adapter, port, element, &n);
    // No capability element means no valid HE response. Raising the overflow mark makes the
    // builder return 0 instead of a frame that lacks it.
    if (n == 0) {
        w.overflow = true;
        return;
    }
    w.Bytes(element, n);
    // The element buffer and n are used again for each element, so each one is written out before
    // the next is built.
    HeBuildOperationIE(element, &n);
    w.Bytes(element, n);
    const uint16_t chip = adapter->PciDeviceId;
    const bool sixGhzChip = chip == 0x3A41 || chip == 0x3A42 || chip == 0x3A43 || chip == 0x3A51 ||
                            chip == 0x3A52;
    // The 6 GHz band element needs a listed chip, a port on that band and the adapter's
    // permission, all three together.
    if (sixGhzChip && port->Band == BAND_6G && He6gAllowed(adapter)) {
        HeBuild6gBandCapIE(adapter, port, element, &n);
        w.Bytes(element, n);
    }
}

// Rebuilds RateFlags as a map parallel to kLegacyRates. Stored rates 0x82 and 0x0C set flags 0 and
// 4; a rate outside the table sets none. Unlike RateIndexOf, this lookup does match 22, at index
// 3.
void ApPeerRateFlagsUpdate(MacTableEntry* entry) {
    if (entry == nullptr) return;
    std::memset(entry->RateFlags, 0, sizeof entry->RateFlags);
    const uint8_t n = std::min<uint8_t>(entry->SupRateLen, sizeof entry->SupRate);
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t rate = entry->SupRate[i] & 0x7F;
        for (uint8_t k = 0; k < 12; ++k) {
            if (kLegacyRates[k] == rate) entry->RateFlags[k] = 1;
        }
    }
}

// First decides whether the client can be taken, then commits it. AssocState changes only after
// the last refusal; from there on the function returns success. A client that is already
// associated may pass again and has its rates and handshake state set anew.
uint16_t APBuildAssociation(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                            const ApAssocReqInfo& request, uint8_t bestRate, uint16_t* aid) {
    if (adapter == nullptr || port == nullptr) return AP_STATUS_UNSPECIFIED;
    uint8_t index = RateIndexOf(bestRate);
    // An 11g port turns away clients without an OFDM rate. A best rate of 22 gives index 3 and is
    // refused, 108 gives 11 and passes; an empty or unknown rate list also gives 3.
    if (port->PhyMode == PHY_11G && index <= kRateIndex11Mbps) return AP_STATUS_RATES;
    if (port->PhyMode == PHY_11N && request.HtLength == 0) return AP_STATUS_RATES;
    if (entry == nullptr) return AP_STATUS_UNSPECIFIED;
    const bool secured = SecuredAuth(port->Cipher.AuthAlgorithm);
    if (entry->AssocState != kAssocAuthenticated && entry->AssocState != kAssocAssociated) {
        return AP_STATUS_NOT_AUTHENTICATED;
    }
    // The client's TxWlanIndex serves as its association id, the same number the response carries.
    // Zero means none was assigned and is refused below.
    if (aid != nullptr) *aid = entry->TxWlanIndex;
    entry->RsnIeId = request.RsnId;
    // The copy is bounded by the entry's array, so RsnIeLength may be smaller than the length in
    // the request.
    entry->RsnIeLength = std::min<uint8_t>(request.RsnLength, sizeof entry->RsnIe);
    std::memcpy(entry->RsnIe, request.Rsn, entry->RsnIeLength);
    if (entry->TxWlanIndex == 0) return AP_STATUS_NOT_AUTHENTICATED;
    const bool wpsPort = port->WpsEnabled != 0;
    // Without a security element a secured port refuses, unless WPS is enabled or the port is in
    // sub-state 3 and is not an OS group owner.
    if (secured && request.RsnId == 0 && !wpsPort &&
        !(port->PortSubState == 3 && port->PortType != PORT_TYPE_P2P_GO)) {
        return AP_STATUS_OUTSIDE_SCOPE;
    }
    // With AuthMode 1 the key handshake steps below are skipped for this client. When it sent no
    // security element, the privacy bit (0x10) of its capability field decides the cipher value.
    if (wpsPort && (port->PortSubState == 2 || port->PortType == PORT_TYPE_P2P_GO)) {
        entry->AuthMode = 1;
        if (request.RsnId == 0) entry->Cipher = (request.CapabilityInfo & 0x10) != 0 ? 0x101 : 0;
    }
    entry->AssocState = kAssocAssociated;
    entry->LegacyRateMode = 0;
    // Index 3 stands for 11 Mbit/s and for unknown rates alike. Such clients are held to index 1,
    // which is 2 Mbit/s, and marked in LegacyRateMode; the listed address prefixes get mark 2 in
    // place of 1.
    if (index == kRateIndex11Mbps) {
        index = 1;
        entry->LegacyRateMode = 1;
        for (const auto& oui : kQuirkOuis) {
            if (std::memcmp(entry->Addr, oui, 3) == 0) entry->LegacyRateMode = 2;
        }
    }
    entry->MaxLegacyRateIndex = std::min<uint8_t>(index, std::max<uint8_t>(port->HighestLegacyIdx, index));
    LegacyRates(adapter, entry, entry->MaxLegacyRateIndex);
    entry->CapabilityInfo = request.CapabilityInfo;
    // Picks the starting point of the key handshake. AuthMode values up to 2 and the WPS-only mode
    // leave the state untouched.
    if (entry->AuthMode == AP_AUTH_WPA_PSK) {
        entry->KeyHandshakeState = 7;
    } else if (entry->AuthMode > 2 && entry->AuthMode != kAuthWpsOnly) {
        entry->KeyHandshakeState = 4;
    }
    // A client that associates again must not keep the authorisation or key index of its earlier
    // association.
    if (entry->AuthMode > 2 && entry->AuthMode != kAuthWpsOnly) {
        entry->KeyHandshakeWord2 = 1;
        entry->KeyIndex = 0;
        entry->Authorised = 0;
    }
    // Assigned rather than added to, which drops the flags of an earlier request. It therefore has
    // to stay ahead of HtRates, which adds its own bits.
    entry->PeerCapFlags = request.Wmm ? 0x1 : 0;
    entry->VendorCapByte = static_cast<uint8_t>(request.VendorCapability & 0xFF);
    // This bit makes the response builder leave out the vendor copies of the HT elements.
    if (entry->VendorCapByte != 0) entry->PeerCapFlags |= 0x2000;
    if (PhyModeIsHt(port->PhyMode) && request.HtLength != 0) {
        HtRates(adapter, port, entry, request);
    } else {
        // One client without HT, or a port mode without it, marks the whole port;
        // APUpdateHtProtection turns the mark into protection mode 3.
        port->NonHtPresent = 1;
    }
    entry->TxRateCurrent = entry->TxRateMax;
    std::memcpy(entry->HtCapabilities, request.HtCapabilities, sizeof entry->HtCapabilities);
    entry->MaxLegacyRateIndexCopy = entry->MaxLegacyRateIndex;
    // Both updates work from state written above: the first walks the clients' association state,
    // rates and capability bits, the second reads the port marks. They must stay after those
    // assignments.
    APUpdateCapabilityAndErpIe(adapter);
    APUpdateHtProtection(adapter);
    // A Wi-Fi Direct group: the OS's group owner keeps its own record of
    // the client; a group the driver runs keeps it here.
    if (port->PortSubState == P2P_PORT_SUBSTATE_GO) {
        // Whole P2P elements of an association request only.
        const bool whole = request.P2pLength >= 2 && request.P2pIe[0] == 221;
        const std::span<const uint8_t> p2p =
            whole ? std::span<const uint8_t>(request.P2pIe,
                                             std::min<uint32_t>(request.P2pLength, AP_P2P_IE_MAX))
                  : std::span<const uint8_t>();
        const uint32_t rsnLength = request.RsnId != 0 ? request.RsnLength : 0;
        if (port->PortType == PORT_TYPE_P2P_GO) {
            P2pMsApAssocGoBuildAssociation(adapter, port, entry, p2p, rsnLength);
        } else {
            const std::span<const uint8_t> wps =
                request.WpsSeen ? std::span<const uint8_t>(
                                      request.Wps, std::min<uint32_t>(request.WpsLength, AP_WPS_IE_MAX))
                                : std::span<const uint8_t>();
            ApAssocGoBuildAssociation(adapter, port, entry, rsnLength, p2p, wps);
            port->P2pGoNegSeen = 0;
        }
    }
    // An ad hoc peer: the OS's native status path hears of it on port 0.
    if (port->PortSubState == kSubStateAdhoc) {
        APIndicateAssociationStatus(adapter, entry->Addr, kCallerApAssoc);
    }
    return AP_STATUS_SUCCESS;
}

void ApAssocPeerAssocReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    AssocRequest(adapter, element, false);
}

void ApAssocPeerReassocReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    AssocRequest(adapter, element, true);
}

// Builds the complete response into frame and returns its length, or 0 when an argument is
// unusable or the elements do not fit. It changes neither the client nor the port, and takes what
// the client asked for from the flags AssocRequest stored in the entry.
uint32_t MgntPktConstructAPPeerAssocActionFrame(AdapterContext* adapter, PortContext* port,
                                                const MacTableEntry* entry, uint16_t status,
                                                uint8_t reassoc, std::span<uint8_t> frame) {
    if (adapter == nullptr || port == nullptr || entry == nullptr || frame.size() < kHeader) return 0;
    FillMgmtMacHeader(adapter, port, std::span<uint8_t, MGMT_HEADER_LENGTH>(frame.data(), kHeader),
                      reassoc != 0 ? kSubtypeReassocRsp : kSubtypeAssocRsp, 0, entry->Addr,
                      port->CurrentBssid);
    ApFrameWriter w{frame.subspan(kHeader)};
    w.U16(ApCapabilityOf(port));
    w.U16(status);
    // Keeps the low 14 bits of the id. The blank entry of a client that found no room gives 0.
    w.U16(static_cast<uint16_t>(entry->TxWlanIndex & 0x3FFF));
    // Under the port's channel 14 rule HT is dropped as well, and with it VHT, which is only added
    // inside the HT case.
    const bool cckOnly14 = port->Channel == 14 && port->Channel14Rule != 0;
    ApPutRates(w, port, !cckOnly14);
    const bool ht = PhyModeIsHt(port->PhyMode) && entry->ReqHtPresent != 0 && !cckOnly14 &&
                    port->Band != BAND_6G;
    uint8_t htCap[26];
    uint8_t htOp[22];
    if (ht) {
        ApHtBodies(port, htCap, htOp);
        // An operating width of 0 is 20 MHz. Clearing the low three bits of the second byte
        // removes the secondary channel offset and the wide channel bit, so 0x05 becomes 0x00.
        if (entry->OpModeNotifPresent != 0 && entry->OpModeWidth == 0) htOp[1] &= 0xF8;
        w.Element(kEidHtCapabilities, htCap, sizeof htCap);
        w.Element(kEidHtOperation, htOp, sizeof htOp);
    }
    if (ht && port->Band == BAND_5G && port->Cfg.VhtCapable != 0 && entry->ReqVhtPresent != 0) {
        uint8_t cap[12];
        uint8_t op[5];
        ApVhtBodies(port, cap, op);
        // These three bytes are the VHT channel width and the two centre frequency segments. Zeros
        // leave the width to the HT operation element.
        if (entry->OpModeNotifPresent != 0) std::memset(op, 0, 3);
        w.Element(kEidVhtCapabilities, cap, sizeof cap);
        w.Element(kEidVhtOperation, op, sizeof op);
    }
    if (entry->ReqHePresent != 0 && ApClientHeAllowed(adapter, port)) {
        ApPutResponseHe(adapter, port, w);
    } else if (port->Band == BAND_6G && entry->ReqHePresent != 0) {
        ApPutHe(w, port, true);
    }
    // Repeats the two HT bodies as vendor elements. The ht test is needed for more than the
    // choice: without it htCap and htOp have never been filled.
    if (ht && (entry->PeerCapFlags & 0x2000) == 0) {
        uint8_t vendor[4 + 26] = {0x00, 0x90, 0x4C, 0x33};
        std::memcpy(vendor + 4, htCap, 26);
        w.Element(kEidVendorSpecific, vendor, sizeof vendor);
        uint8_t vendorOp[4 + 22] = {0x00, 0x90, 0x4C, 0x34};
        std::memcpy(vendorOp + 4, htOp, 22);
        w.Element(kEidVendorSpecific, vendorOp, sizeof vendorOp);
    }
    if (port->PortType == PORT_TYPE_P2P_GO && reassoc == 0) {
        // The OS's elements, kept whole: only what fits the room left.
        const uint32_t n = std::min<uint32_t>(port->ApAssocRspIesLength, AP_ASSOC_RSP_IE_MAX);
        // The room is checked before writing, because a failed write would mark the writer as
        // overflowed and cost the client the whole response instead of just these elements.
        if (n <= w.Room()) {
            w.Bytes(port->ApAssocRspIes, n);
        } else {
            DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "OS response elements (%u bytes) left out", n);
        }
    }
    // The reverse-direction option is not offered: all flags clear.
    const uint8_t own[7] = {0x02, 0x5A, 0x11, 0, 0, 0, 0};
    w.Element(kEidVendorSpecific, own, sizeof own);
    if (entry->ReqWmmPresent != 0 && (port->Cfg.WmmEnable != 0 || PhyModeIsHt(port->PhyMode))) {
        // Best effort, background, video, voice: AIFSN, ECWmin, ECWmax, TXOP.
        static constexpr uint8_t kAc[4][4] = {{3, 4, 10, 0}, {7, 4, 10, 0}, {2, 3, 4, 94},
                                              {2, 2, 3, 47}};
        // Eight fixed bytes followed by four records of four bytes, one for each access category,
        // 24 in all.
        uint8_t wmm[24] = {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00, 0x00};
        for (uint8_t ac = 0; ac < 4; ++ac) {
            uint8_t* r = wmm + 8 + 4 * ac;
            // For voice (3) the first byte is 3 << 5 | 2 = 0x62 and the second 3 << 4 | 2 = 0x32,
            // with ECWmax in the high half. The TXOP of 47 counts units of 32 microseconds, about
            // 1.5 ms.
            r[0] = static_cast<uint8_t>((ac << 5) | kAc[ac][0]);
            r[1] = static_cast<uint8_t>(kAc[ac][2] << 4 | kAc[ac][1]);
            r[2] = kAc[ac][3];
            r[3] = 0;
        }
        w.Element(kEidVendorSpecific, wmm, sizeof wmm);
    }
    // The writer's mark is tested once, after the last element, so a cut-off frame is never
    // returned with a length.
    if (w.overflow) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "association response does not fit %zu bytes",
                 frame.size());
        return 0;
    }
    // The writer counts from the end of the MAC header, so the header length is added back.
    return static_cast<uint32_t>(kHeader + w.at);
}

// Finishes an association whether it was accepted or refused: build, send, update the client,
// report to the OS. status is both input and output and turns into AP_STATUS_NO_MEMORY when no
// frame can be made. If it ends as anything but success, entry has been deleted on return.
void ApAssocSendAssocRspAction(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                               uint8_t reassoc, uint16_t* status, uint8_t outcome,
                               std::span<const uint8_t> requestBody) {
    if (adapter == nullptr || port == nullptr || entry == nullptr || status == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "association response without port or client");
        return;
    }
    uint8_t* block = nullptr;
    uint8_t* copy = nullptr;
    // Two blocks are needed because the first is handed over for sending, while the OS report at
    // the end still needs the bytes. The second is tried only when the first was obtained.
    if (MlmeAllocateMemoryEx(adapter, kCallerApAssoc, &block) != STATUS_SUCCESS) block = nullptr;
    if (block != nullptr && MlmeAllocateMemoryEx(adapter, kCallerApAssoc, &copy) != STATUS_SUCCESS) {
        copy = nullptr;
    }
    uint32_t length = 0;
    if (block == nullptr || copy == nullptr) {
        if (block != nullptr) MlmeFreeMemory(adapter, block);
        *status = AP_STATUS_NO_MEMORY;
    } else {
        length = MgntPktConstructAPPeerAssocActionFrame(
            adapter, port, entry, *status, reassoc,
            std::span<uint8_t>(block, std::min<uint32_t>(MAX_MLME_MSG_LEN, AP_ASSOC_RSP_MAX)));
        if (length == 0) {
            MlmeFreeMemory(adapter, block);
            *status = AP_STATUS_NO_MEMORY;
        } else {
            // The copy has to be taken before the send, since block is not ours to read
            // afterwards.
            std::memcpy(copy, block, length);
            const uint8_t token = NextSeqToken(adapter, kMgmtTokenCounter, true);
            if (NdisCommonHifMiniportMMRequest(adapter, block, length, token) != STATUS_SUCCESS) {
                // A failed send is only logged. *status keeps its value, so the steps below run as
                // they would for a sent frame.
                DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "association response not sent");
            }
        }
    }
    // Address and security modes are saved now because the next call resets the entry when status
    // is a refusal, and the report below needs them.
    uint8_t address[6];
    std::memcpy(address, entry->Addr, 6);
    const uint32_t auth = entry->AuthMode;
    const uint32_t cipher = entry->Cipher;
    ApAssocPostAssocProc(adapter, port, entry, reassoc, *status);
    // A nonzero outcome skips the acceptance steps even when status is success. Setting PeerState
    // is what makes AssocRequest ignore later requests from this client.
    if (outcome == 0 && *status == AP_STATUS_SUCCESS) {
        port->PortFlags.fetch_or(PORT_FLAG_AP_ASSOC_ACCEPTED);
        entry->PeerState = kPeerStateAccepted;
        ZqCmdSendStaRecUpdate(adapter, port, entry, nullptr);
        // BSS information goes out with the first accepted client only. When the command fails the
        // mark stays 0, so the next accepted client tries again.
        if (port->ApBssInfoSent == 0 && ZqCmdSetBssInfo(adapter, port, 0) == STATUS_SUCCESS) {
            port->ApBssInfoSent = 1;
        }
    }
    // The OS gets the response without its MAC header, and an empty span when no frame was built.
    const std::span<const uint8_t> sent =
        length > kHeader ? std::span<const uint8_t>(copy + kHeader, length - kHeader)
                         : std::span<const uint8_t>();
    WdiGeneratorApAssociationResponseComplete(adapter, port, address, reassoc, auth, cipher, sent,
                                              requestBody);
    // Freed last because sent points into it. This also covers the case where the builder failed
    // and the copy was never filled.
    if (copy != nullptr) MlmeFreeMemory(adapter, copy);
}

// Ends the client's setup according to status: a refusal removes its records, a success resets the
// per-association state and opens the data path.
void ApAssocPostAssocProc(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                          uint8_t, uint16_t status) {
    if (adapter == nullptr || port == nullptr || entry == nullptr) return;
    if (status != AP_STATUS_SUCCESS) {
        // The table deletion gets its own copy of the address, as the original lies in the very
        // entry being reset. The station record is removed first, while StaRecIndex can still be
        // read.
        uint8_t address[6];
        std::memcpy(address, entry->Addr, 6);
        ZqCmdSendStaRecRemove(adapter, 0, entry->StaRecIndex, port->BssIndex);
        MacTableDeleteAndResetEntry(adapter, port, entry->WlanIndex, address, 1);
        return;
    }
    // Sequence and replay state of an earlier association must not be applied to the new one. Only
    // the first row of ReplayCounter is cleared.
    for (uint16_t& slot : entry->RxSeqCache) slot = 0xFFFF;
    std::memset(entry->ReplayCounter[0], 0, sizeof entry->ReplayCounter[0]);
    entry->AssocTime = static_cast<uint64_t>(os::Clock::SystemTime());
    // For these port types the OS data path needs to know the peer before frames can be passed to
    // it, so the peer is added before the injection.
    if (port->PortType == PORT_TYPE_P2P_GO || port->PortType == PORT_TYPE_AP) {
        WdiAddDatapathPeer(adapter, port, entry->WlanIndex, entry->Addr);
        WdiInjectDatapathFrame(adapter, entry->WlanIndex);
    }
}

// Recomputes the ERP byte and slot time from the associated clients, always for adapter->ApPort.
// With no clients the result is short slot and no non-ERP mark. An 11b port is left alone.
void APUpdateCapabilityAndErpIe(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PortContext* port = adapter->ApPort;
    if (port == nullptr || port->PhyMode == PHY_11B) return;
    const uint8_t before = port->ErpInfo;
    bool nonErp = false;
    bool shortSlot = true;
    LOCK_STATE_EX state{};
    // The read lock keeps the client list stable during the walk and is released before the beacon
    // work below.
    NdisAcquireRWLockRead(&adapter->MacTabLock, &state);
    for (const MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
        if (e->InUse == 0 || e->AssocState != kAssocAssociated) continue;
        // A client counts as non-ERP when its best legacy rate is CCK and it has none of the OFDM
        // or HT kinds (0x2, 0x8, 0x10). It also rules out the short slot, as does any other client
        // whose capability field lacks the short slot bit 0x400.
        if (e->MaxLegacyRateIndex <= kRateIndex11Mbps && (e->PhyKinds & 0x1A) == 0) {
            nonErp = true;
            shortSlot = false;
        } else if ((e->CapabilityInfo & 0x400) == 0) {
            shortSlot = false;
        }
    }
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    bool protect = false;
    // Mode 0 decides by itself: protection is on with a non-ERP client, or while the last legacy
    // network was noted less than 100,000,000 clock units ago. Mode 1 forces it on, and other
    // modes leave it off.
    if (port->ErpProtectionMode == 0) {
        protect = nonErp || (port->LastLegacyBssTime != 0 &&
                             static_cast<uint64_t>(os::Clock::SystemTime()) <
                                 port->LastLegacyBssTime + 100'000'000ull);
    } else if (port->ErpProtectionMode == 1) {
        protect = true;
    }
    // Bit 0 says a non-ERP station is present, bit 1 asks for protection, and bit 2, added below,
    // is the long preamble mark. In mode 0 one 11b client gives 0x7, and a recent legacy network
    // alone gives 0x2.
    uint8_t erp = static_cast<uint8_t>((nonErp ? 0x1 : 0) | (protect ? 0x2 : 0));
    if ((erp & 0x1) != (before & 0x1)) {
        // The protection the chip applies to its own frames follows.
        port->ProtectionUpdates++;
    }
    if (nonErp) erp |= 0x4;
    port->ErpInfo = erp;
    port->ApShortSlot = shortSlot ? 1 : 0;
    if (port->ErpInfo != before) {
        port->ErpChanged = 1;
        // The beacon carries the new ERP byte and slot time from now on.
        if (port->BeaconEnabled != 0 && MgntPktSendBeacon(adapter, port)) {
            ZqCmdUpdateBeacon(adapter, port, port->BeaconFrame, port->BeaconLength,
                              port->BeaconTimOffset, 1);
        }
    }
}

void APUpdateHtProtection(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PortContext* port = adapter->ApPort;
    if (port == nullptr || !PhyModeIsHt(port->PhyMode)) return;
    // Starts from the mode already stored, so this function can raise it but not lower it. A 20
    // MHz client on a 40 MHz port moves 0 to 2, and a client without HT sets 3. With the
    // non-greenfield mark added, mode 2 becomes 0x6.
    uint16_t mode = port->ApHtProtection & 0x3;
    if (mode == 0 && port->Only20Present != 0 && (PortHtSettings(port) & 0x3) == 1) mode = 2;
    if (port->NonHtPresent != 0) mode = 3;
    port->ApHtProtection = static_cast<uint16_t>(mode | (port->NonGfPresent != 0 ? 0x4 : 0));
}

namespace {

constexpr uint32_t kAssocCompleteTag = os::PoolTag("02ZQ");
constexpr uint32_t kPhyListBytes = 4;

// The current beacon's body: the access point's beacon without its header.
std::span<const uint8_t> BeaconBody(const AdapterContext* adapter) {
    // Returns a view into the port's own beacon buffer, not a copy, so it is valid only until the
    // beacon is rebuilt. It is empty without an access point port or when the beacon is no longer
    // than its header.
    const PortContext* ap = adapter != nullptr ? adapter->ApPort : nullptr;
    if (ap == nullptr) return {};
    const uint32_t n = std::min<uint32_t>(ap->BeaconLength, AP_BEACON_MAX);
    if (n <= kHeader) return {};
    return {ap->BeaconFrame + kHeader, n - kHeader};
}

// Writes little endian, so 0x11223344 is stored as 44 33 22 11. The caller makes sure that four
// bytes fit at this position.
void Put32(std::span<uint8_t> r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// beaconLength includes the MAC header, which is taken off here; the other two lengths are bodies
// and count in full.
uint32_t APAssocCompleteParaSize(uint32_t requestLength, uint32_t responseLength,
                                 uint32_t beaconLength) {
    const uint32_t beacon = beaconLength > kHeader ? beaconLength - kHeader : 0;
    return AP_ASSOC_COMPLETE_HEAD + requestLength + responseLength + kPhyListBytes + beacon;
}

NTSTATUS APAllocAssocCompletePara(AdapterContext* adapter, uint32_t requestLength,
                                  uint32_t responseLength, uint8_t** record, uint32_t* size) {
    if (adapter == nullptr || record == nullptr || size == nullptr) return STATUS_INVALID_PARAMETER;
    *record = nullptr;
    *size = 0;
    // The limits also keep the 32-bit sum of the parts from wrapping.
    if (requestLength > MAX_MLME_MSG_LEN || responseLength > MAX_MLME_MSG_LEN) {
        return STATUS_INVALID_PARAMETER;
    }
    // The header length is added back because the size function subtracts it. An empty beacon body
    // thus counts as 0 bytes.
    const uint32_t n = APAssocCompleteParaSize(
        requestLength, responseLength, static_cast<uint32_t>(BeaconBody(adapter).size() + kHeader));
    void* block = nullptr;
    if (ALLOC_MEM(adapter, &block, n, kAssocCompleteTag) != STATUS_SUCCESS || block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(block, 0, n);
    *record = static_cast<uint8_t*>(block);
    *size = n;
    return STATUS_SUCCESS;
}

// Fills a record with a fixed head followed by request, response, PHY list and beacon, in that
// order. The head stores each part's offset from the start of the record and its length. On
// failure *size is 0 and the record is not written.
bool APBuildAssocCompleteParams(AdapterContext* adapter, const MacTableEntry* entry,
                                const uint8_t peer[6], uint32_t status, uint8_t errorSource,
                                uint8_t reassoc, std::span<const uint8_t> request,
                                std::span<const uint8_t> response, std::span<uint8_t> record,
                                uint32_t* size) {
    if (size != nullptr) *size = 0;
    if (adapter == nullptr || peer == nullptr || size == nullptr) return false;
    // The beacon is read again here and may have grown since the record was allocated. The size
    // test below then refuses instead of writing past the end.
    const std::span<const uint8_t> beacon = BeaconBody(adapter);
    const uint32_t total =
        AP_ASSOC_COMPLETE_HEAD + static_cast<uint32_t>(request.size() + response.size() +
                                                       kPhyListBytes + beacon.size());
    if (request.size() > MAX_MLME_MSG_LEN || response.size() > MAX_MLME_MSG_LEN ||
        record.size() < total) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "association record of %zu bytes, %u needed",
                 record.size(), total);
        return false;
    }
    std::memset(record.data(), 0, total);
    record[0] = 0x80;  // object header: type, revision, size
    record[1] = 1;
    record[2] = static_cast<uint8_t>(total);
    record[3] = static_cast<uint8_t>(total >> 8);
    std::memcpy(record.data() + 4, peer, 6);
    Put32(record, 12, status);
    record[16] = errorSource;
    record[17] = reassoc;
    record[18] = reassoc;
    uint32_t at = AP_ASSOC_COMPLETE_HEAD;
    // An empty part leaves its offset and length at zero and takes no room. With a 100-byte
    // request and no response, the PHY list therefore begins at AP_ASSOC_COMPLETE_HEAD + 100.
    const auto part = [&](size_t offsetField, std::span<const uint8_t> bytes) {
        if (!bytes.empty()) {
            Put32(record, offsetField, at);
            Put32(record, offsetField + 4, static_cast<uint32_t>(bytes.size()));
            std::memcpy(record.data() + at, bytes.data(), bytes.size());
            at += static_cast<uint32_t>(bytes.size());
        }
    };
    part(20, request);
    part(28, response);
    // Without an entry, for instance after the client was removed, the three security words stay
    // zero.
    if (entry != nullptr) {
        Put32(record, 36, entry->AuthMode);
        Put32(record, 40, entry->Cipher);
        Put32(record, 44, entry->Port != nullptr ? entry->Port->ApGroupCipher : 0);
    }
    const uint32_t phy = adapter->AssocPhyType;
    const uint8_t phyBytes[4] = {static_cast<uint8_t>(phy), static_cast<uint8_t>(phy >> 8),
                                 static_cast<uint8_t>(phy >> 16), static_cast<uint8_t>(phy >> 24)};
    // The PHY list has one element, the adapter's type as four little endian bytes.
    part(48, phyBytes);
    part(56, beacon);
    *size = total;
    return true;
}

// The record carries just the object header and the client's address. Its size goes into the low
// byte of the size field; the high byte stays 0 from the clearing above.
bool APBuildAssocStartParams(const uint8_t peer[6], std::span<uint8_t> record) {
    if (peer == nullptr || record.size() < AP_ASSOC_START_RECORD) return false;
    std::memset(record.data(), 0, AP_ASSOC_START_RECORD);
    record[0] = 0x80;
    record[1] = 1;
    record[2] = AP_ASSOC_START_RECORD;
    std::memcpy(record.data() + 4, peer, 6);
    return true;
}

// Has the same head as the start record, with the reason as a little endian word at offset 12. The
// adapter is not used.
bool APBuildDisassocParams(AdapterContext*, const uint8_t peer[6], uint32_t reason,
                           std::span<uint8_t> record) {
    if (peer == nullptr || record.size() < AP_DISASSOC_RECORD) return false;
    std::memset(record.data(), 0, AP_DISASSOC_RECORD);
    record[0] = 0x80;
    record[1] = 1;
    record[2] = AP_DISASSOC_RECORD;
    std::memcpy(record.data() + 4, peer, 6);
    Put32(record, 12, reason);
    return true;
}

// callerCode is used only in the log line; the OS event carries the port, the address and the
// status.
void APPlatformIndicateDisassociationStatus(AdapterContext* adapter, PortContext* port,
                                            const uint8_t peer[6], uint32_t status,
                                            uint32_t callerCode) {
    if (adapter == nullptr || port == nullptr || peer == nullptr) return;
    DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "client left port %u, status 0x%08x (caller 0x%08x)",
             port->PortNumber, status, callerCode);
    WdiEventIndicationDisassociation(adapter, port, peer, status);
}
