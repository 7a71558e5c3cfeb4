// What a Wi-Fi Direct port keeps of the OS's public action frames: the
// send machine's bytes, the pending-request word, the frame under way and
// the choices its builders made, the peers that answered an invitation,
// and the sequence numbers of the frames last passed up to the OS.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr uint32_t P2P_PAIRED_DEVICE_MAX = 10;
inline constexpr uint32_t P2P_RX_SEQ_SLOTS = 8;
inline constexpr uint32_t P2P_CHANNEL_RECORD_MAX = 118;

struct P2pPairedDevice {
    uint8_t BandFlags = 0;  // bit 0 a 2.4 GHz channel, bit 1 a 5 GHz channel
    uint8_t Address[6] = {};
};
struct P2pPairedDeviceList {
    uint8_t Count = 0;
    P2pPairedDevice Entries[P2P_PAIRED_DEVICE_MAX] = {};
};

// The last frame of one kind passed up from one peer.
struct P2pRxSequence {
    uint8_t Valid = 0;
    uint8_t Peer[6] = {};
    uint8_t Subtype = 0;
    uint16_t Sequence = 0;
};

struct P2pPublicActionPortRegion {
    // The send machine: run on the Wi-Fi Direct command thread only, except
    // the completion status that the send-task timer also writes.
    uint8_t P2pPublicActionState = 0;
    uint8_t P2pPublicActionPrevState = 0;
    uint8_t P2pPublicActionSignal = 0;
    uint8_t P2pInFlightKind = 9;
    uint8_t P2pLastCompletedKind = 9;
    uint8_t P2pWaitRetry = 0;
    uint8_t P2pResendCount = 0;
    std::atomic<uint32_t> P2pCompletionStatus{0};

    // The OS's request under way: written by the send task before it
    // starts the machine, read by the machine after the post (the command
    // queue's lock orders them). The OS sends its next frame only after
    // the completion of this one.
    uint8_t P2pRequestDialogToken = 0;
    uint8_t P2pRequestPeer[6] = {};
    // Also read by the error recovery on the control thread.
    std::atomic<uint32_t> P2pPendingRequestWord{0};
    std::atomic<uint8_t> P2pFrameAwaitingStatus{0};
    uint8_t* P2pMsgBuffer = nullptr;  // the frame the machine sends
    uint32_t P2pMsgLength = 0;
    uint32_t P2pSendBudget = 0;
    uint32_t P2pPostAckDwellMs = 0;
    uint32_t P2pTaskTimeoutMs = 0;  // the send-task timer's time for this request
    uint8_t P2pGoConfigTimeout = 40;  // 10 ms units
    uint8_t P2pClientConfigTimeout = 30;
    uint8_t P2pPeerDeviceAddrCopy[6] = {};
    uint8_t P2pHoldBytes[2] = {};
    // The group the OS named: its owner's device address.
    uint8_t P2pGroupIdAddr[6] = {};

    // The channel a group owner started after this negotiation must take
    // (0 or 157); the proposed pair is GroupOperatingChannel and
    // P2pFixedChannel.
    uint8_t P2pGoChannelOverride = 0;
    uint8_t P2pGoNegSeen = 0;
    // The Channel List attribute's source: {class, count, channels}.
    uint8_t P2pChannelRecord[2 + P2P_CHANNEL_RECORD_MAX] = {};

    P2pPairedDeviceList PairedDeviceList;
    // The fixed part of the last device discoverability request.
    uint8_t P2pDevDiscRequest[32] = {};
    P2pRxSequence P2pRxSeq[P2P_RX_SEQ_SLOTS] = {};
    uint8_t P2pRxSeqNext = 0;
};

struct P2pPublicActionAdapterRegion {
    // The kind last sent by any port: a new kind starts its resend count.
    uint8_t P2pPublicActionLastSignal = 0xFF;
};
