// Join area of the adapter and port records: what the join copies from the
// candidate, the join-wait mark the control thread and the MLME thread
// share, what the target's beacon leaves behind, and the channel requests
// of the MLME.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr uint32_t JOIN_BEACON_COPY_SIZE = 2048;

struct JoinPortRegion {
    uint8_t JoinChannel = 0;
    // 1 while the join's probe requests go out and the target has not
    // answered: the control thread sets and polls it, the MLME thread
    // clears it when the target's beacon or probe response arrives.
    std::atomic<uint8_t> JoinWait{0};
    // Two bytes of the candidate's record, carried unchanged to the
    // BSS-information command.
    uint8_t CandidateBytes[2] = {};
    uint16_t JoinGrantWord = 0;  // cleared at the channel grant
    uint8_t ProbeResend = 0;     // foreign beacons resend the stored probe request
    uint8_t HtMcsMatch = 0;
    // RSSI history of the three chains: the last value twice, and the
    // average (in eighths).
    int8_t RssiLast[3][2] = {};
    int16_t RssiAverage[3] = {};
    uint8_t WmmCapable = 0;
    uint8_t LegacyOnly = 0;
    uint16_t LegacyReason = 0;
    uint32_t HtOptionBits = 0;
    // Channel requests: the "ChannelSwitchTimeoutCallback" timer is armed.
    uint8_t ChannelRequestArmed = 0;
    // The listen phase of a Wi-Fi Direct port: its listen channel, its
    // Wi-Fi Direct state, the byte that keeps "P2pListenSTASwitchTimeoutCallback"
    // running, and the group state of the group-owner and client ports
    // (P2P_GROUP_RUNNING while a group runs).
    uint8_t ListenChannel = 0;
    uint32_t P2pState = 0;
    uint8_t KeepListenTimer = 0;
    uint32_t P2pGroupState = 0;
};

inline constexpr uint32_t P2P_GROUP_RUNNING = 2;

struct JoinAdapterRegion {
    uint8_t CurrentBandByte = 0;  // low byte of the band of the join
    uint32_t StaJoinBand = 0;     // read by the Wi-Fi Direct channel-switch check
    // The body of the last beacon or probe response that completed a join.
    uint8_t LastJoinBeacon[JOIN_BEACON_COPY_SIZE] = {};
    uint32_t LastJoinBeaconLength = 0;
    uint8_t PeerHtMcsSet[16] = {};
    uint8_t MboPresent = 0;
    uint32_t PhyIdReported = 0;
    uint8_t PowerConstraintApplied = 0;
    uint32_t IndependentBssWord = 0;
    uint8_t He6gFlag = 0;
    // 6 GHz enhancement of a join: the sub-band flag of the join target.
    uint8_t Enhance6gSubBand = 0;
    uint8_t CountryPowerSwitch = 0;
    uint32_t ListenPortIndex = 0;  // the port whose listen phase runs
};
