// What a port keeps while the driver itself runs Wi-Fi Direct group
// formation on it (a port other than the OS's device port): its WPS
// password and provisioning choice, the answer it waits for, the failure
// the OS reads, the group it forms, and the tokens and counters of the
// vendor action and service-discovery frames it sends.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"

inline constexpr uint8_t P2P_NO_AWAITED_SUBTYPE = 0xFF;
inline constexpr uint32_t P2P_PRESENCE_PEERS = 20;  // one per WLAN index

// A peer's last presence request as the group owner took it, and the
// presence-request token the port advances for it.
struct P2pPresenceCopy {
    uint8_t Count = 0;  // NoA descriptor count/type
    uint32_t Duration = 0;
    uint32_t Interval = 0;
    uint32_t Start = 0;
    uint8_t DialogToken = 0;
    uint8_t LastNoaToken = 0;
    uint8_t NoaSeen = 0;
    uint8_t PresenceToken = 0;
};

struct P2pFormationPortRegion {
    // WPS: the device password id (0xFFFF none), the method the last
    // provision discovery settled on, and whether the user still has to act.
    uint16_t P2pDevPassId = 0xFFFF;
    uint16_t P2pProvisionMethod = 0;
    uint8_t P2pPendingUserAction = 0;
    // Why the last formation failed, for the OS to read, and whether it is
    // still to be read.
    uint32_t P2pFailureReason = 0;
    uint8_t P2pFailurePending = 0;
    // The peer remembered for the user after a status-1 answer.
    uint8_t P2pPendingPeerAddr[6] = {};
    uint8_t P2pPendingPeerIndex = 0;
    // The answer the port waits for: only this subtype, from this peer,
    // with this token is taken (P2P_NO_AWAITED_SUBTYPE: none).
    uint8_t P2pAwaitSubtype = P2P_NO_AWAITED_SUBTYPE;
    uint8_t P2pAwaitPeer[6] = {};
    uint8_t P2pAwaitToken = 0;
    // The wait above ends at this system time when its answer does not
    // come; the timer, armed with the wait, ends it.
    int64_t P2pAwaitDeadline = 0;
    PlatformTimer P2pAnswerWaitTimer;
    // Tokens: the port's own requests, its vendor action frames and GAS.
    uint8_t P2pDialogTokenCounter = 0;
    uint8_t P2pActionDialogToken = 0;
    uint8_t P2pGasDialogToken = 0;
    uint8_t P2pServiceTransactionId = 0;
    // The service-discovery request this port sent: only that peer's
    // answer with that token is taken (P2pGasAwaiting 0: none).
    uint8_t P2pGasAwaiting = 0;
    uint8_t P2pGasAwaitPeer[6] = {};
    uint8_t P2pGasAwaitToken = 0;
    uint8_t P2pLastInviteFlags = 0;
    // The group being formed: the operating channel an invitation names,
    // the group BSSID, the version byte (0x20: the newer behaviour), the
    // no-intra-BSS-bridging byte.
    uint8_t P2pSecondOpChannel = 0;
    uint8_t P2pGroupBssid[6] = {};
    uint8_t P2pVersion = 0;
    uint8_t P2pNoBridging = 0;
    // Formation: kind (1 client, 2 owner), the marks of a formation under
    // way and of a group owner started by it.
    uint8_t P2pFormationKind = 0;
    uint8_t P2pFormationMark = 0;
    uint8_t P2pGoStartedMark = 0;
    uint8_t P2pRestartMark = 0;
    uint32_t P2pFormationWaitTime = 0;
    // Answers of the vendor action machine.
    uint8_t P2pPresenceRspSent = 0;
    uint8_t P2pCtWindowOppPs = 0;
    uint8_t P2pDevDiscCounter = 0;
    // Port 0's copy of the presence request it sent.
    uint8_t P2pPresenceReqFlag = 0;
    uint32_t P2pPresenceReqDuration = 0;
    uint32_t P2pPresenceReqInterval = 0;
    uint32_t P2pPresenceReqStart = 0;
    // Per WLAN index: what the peers' presence requests and notices of
    // absence left (the MAC table's entries carry no room for them).
    P2pPresenceCopy P2pPresence[P2P_PRESENCE_PEERS] = {};
    uint8_t P2pGoWlanIndex = 0xFF;
    // 41 while the user asked to connect to a peer whose entry changes.
    uint8_t P2pConnectRequest = 0;
    // Group owner: whether at least two of the port's supported rates are
    // basic Wi-Fi Direct rates (flag 0x40), and the rate-valid byte.
    uint8_t P2pRateSetFlags = 0;
    uint8_t P2pRateValid = 0;
    // Client join: whether the OS is told the connection starts, whether
    // the join waits for an owner still in formation, the last answer to
    // the owner's beacon, and the abort of a join whose channel cannot be
    // had beside the station link.
    uint8_t P2pJoinIndicateConnection = 0;
    uint8_t P2pJoinWaitFormation = 0;
    uint8_t P2pJoinResult = 1;
    uint8_t P2pJoinAbort = 0;
    // Station port: bit 0x2 allows its channel to change for a joining
    // client; a client that joined on the station's channel locks it.
    uint8_t P2pLinkChannelChange = 0;
    uint8_t P2pChannelLock = 0;
};
