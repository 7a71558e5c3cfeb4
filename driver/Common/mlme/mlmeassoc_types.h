// Station authentication and association: the port's fast-transition
// items and saved exchange bodies, the adapter's copies of the last
// association exchange, and the constants of machines 1 and 2.
#pragma once
#include <cstdint>

// The results these machines post to connection control are defined with
// its states.
#include "driver/Common/mlme/mlmeconnect_types.h"

// Authentication machine (2).
inline constexpr uint32_t AuthStateIdle = 0;
inline constexpr uint32_t AuthStateWaitSeq2 = 1;
inline constexpr uint32_t AuthStateWaitSeq4 = 2;
inline constexpr uint32_t AuthMsgRequest = 0;
inline constexpr uint32_t AuthMsgPeerAuth = 1;
inline constexpr uint32_t AuthMsgTimeout = 2;

// Association machine (1).
inline constexpr uint32_t AssocStateIdle = 0;
inline constexpr uint32_t AssocStateWaitAssocRsp = 1;
inline constexpr uint32_t AssocStateWaitReassocRsp = 2;
inline constexpr uint32_t AssocStateWaitDisassocRsp = 3;
inline constexpr uint32_t AssocMsgRequest = 0;
inline constexpr uint32_t AssocMsgReassocRequest = 1;
inline constexpr uint32_t AssocMsgDisassocRequest = 2;
inline constexpr uint32_t AssocMsgPeerDisassoc = 3;
inline constexpr uint32_t AssocMsgPeerAssocRsp = 5;
inline constexpr uint32_t AssocMsgPeerReassocRsp = 7;
inline constexpr uint32_t AssocMsgDisassocTimeout = 8;
inline constexpr uint32_t AssocMsgAssocTimeout = 9;
inline constexpr uint32_t AssocMsgReassocTimeout = 10;

// Statuses the machines post besides the access point's own.
inline constexpr uint16_t MLME_STATUS_SUCCESS = 0;
inline constexpr uint16_t MLME_STATUS_TIMEOUT = 16;
inline constexpr uint16_t MLME_STATUS_MFP_MISMATCH = 31;
inline constexpr uint16_t MLME_STATUS_INVALID_REQUEST = 81;
inline constexpr uint16_t MLME_STATUS_NO_MEMORY = 82;
inline constexpr uint16_t MLME_STATUS_BUSY = 83;

inline constexpr uint16_t AUTH_ALG_OPEN = 0;
inline constexpr uint16_t AUTH_ALG_SHARED_KEY = 1;
inline constexpr uint16_t AUTH_ALG_FT = 2;

// Request bodies, host byte order and natural layout, as connection control
// posts them.
struct AuthReqBody {
    uint8_t Addr[6];
    uint16_t Alg;
    uint32_t Timeout;  // ms
};
static_assert(sizeof(AuthReqBody) == 12);
struct AssocReqBody {
    uint8_t Addr[6];
    uint16_t CapabilityInfo;
    uint16_t ListenInterval;
    uint32_t Timeout;  // ms
};
static_assert(sizeof(AssocReqBody) == 16);
struct DisassocReqBody {
    uint8_t Addr[6];
    uint16_t Reason;
};
static_assert(sizeof(DisassocReqBody) == 8);
struct StartReqBody {
    uint8_t Ssid[32];
    uint8_t SsidLen;
};
static_assert(sizeof(StartReqBody) == 33);

// A pool buffer with its length (fast-transition elements and bodies).
struct MlmeBlob {
    uint8_t* Data = nullptr;
    uint32_t Length = 0;
};

// One fast-transition entry of the OS's connect or roam request: a
// candidate with its mobility domain, the mobility domain element (First)
// and, in a roam, the fast-transition element (Second) and the PMK-R0 name.
inline constexpr uint32_t FT_OS_ENTRY_COUNT = 8;
struct FtOsEntry {
    uint8_t Bssid[6] = {};
    uint8_t MdId[3] = {};  // mobility-domain id and capability
    MlmeBlob First;
    MlmeBlob Second;
    uint8_t PmkR0Name[16] = {};
};

inline constexpr uint32_t FT_RSN_PREFIX_LEN = 24;
inline constexpr uint32_t PMKR0_NAME_LEN = 16;
inline constexpr uint32_t PORT_RSN_COPY_LEN = 40;

struct MlmeAuthAssocPortRegion {
    uint8_t ReducedMcs = 0;  // interop: peers that want fewer MCS
    // Fast transition: the port's RSN prefix and PMK-R0 name, the mobility
    // domain and fast-transition elements (taken over from the OS's entry
    // of the target at the join, or set by the OS's association
    // parameters), the bodies of the last fast-transition authentication,
    // and the OS's entries.
    uint8_t FtRsnPrefix[FT_RSN_PREFIX_LEN] = {};
    uint8_t PmkR0Name[PMKR0_NAME_LEN] = {};
    MlmeBlob FtMdie;
    MlmeBlob FtIe;
    MlmeBlob FtSavedAuthReq;
    MlmeBlob FtSavedAuthRsp;
    uint8_t FtAuthenticated = 0;
    uint8_t FtSecondParamsRequested = 0;
    uint8_t FtParamsReceived = 0;
    uint8_t FtSkip = 0;
    MlmeBlob FtSecondAssocIe;  // the OS's second-association elements
    uint32_t FtOsEntryCount = 0;
    FtOsEntry FtOsEntries[FT_OS_ENTRY_COUNT];
    uint8_t RsnElementCopy[PORT_RSN_COPY_LEN] = {};
    // Association.
    uint8_t Reassoc = 0;  // the last request was a reassociation
    uint8_t AssocReqBuilt = 0;
    uint8_t Vrcf[2] = {};       // peer interop bytes read by link up
    uint8_t He6gInterop = 0;    // the AP announced the 6 GHz interop element
    // The Wi-Fi test profile of a 6 GHz HE link is in force (the one-second
    // work changes two registers in the link's 20th second).
    uint8_t SigmaTestProfile = 0;
    uint8_t EarlyFrameFlag = 0;  // frames of the AP may arrive before link up
};

inline constexpr uint32_t MLME_FRAME_COPY_LEN = 2048;

struct MlmeAuthAssocRegion {
    // The last association exchange, read by the association-result
    // indication.
    uint8_t LastAssocReq[MLME_FRAME_COPY_LEN] = {};
    uint16_t LastAssocReqLen = 0;
    uint8_t LastAssocRsp[MLME_FRAME_COPY_LEN] = {};
    uint16_t LastAssocRspLen = 0;
    uint32_t AssocPhyType = 0;
    uint8_t VhtSent = 0;   // the request carried VHT capabilities
    uint8_t AssocRetry = 0;
    int64_t ConnectionPhaseTime = 0;
    // Milestones of the attempt, system time.
    int64_t JoinTime = 0;
    int64_t AuthTime = 0;
    int64_t AssocReqTime = 0;
    int64_t AssocRspTime = 0;
};
