// What the action-frame machine and its frame handlers keep: per port the
// OS's frame under way (its time-outs, destination and dialog token) and the
// 20/40 MHz coexistence state; per adapter what the last BSS transition
// request named and the driver's own WNM notification exchange.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr uint32_t BTM_CANDIDATE_MAX = 4;

struct ActionFramePortRegion {
    // The OS's frame under way: written by the send routines on the task's
    // work item before they post the frame, read by the machine on the
    // MLME thread after the post (the ring's lock orders them).
    uint32_t ActionSendTimeoutMs = 0;
    uint32_t ActionResponseTimeoutMs = 0;
    uint32_t ActionPostAckDwellMs = 0;
    uint8_t ActionRequestFrame = 0;  // 1 request, 0 response
    uint8_t ActionPeer[6] = {};      // its destination: the only sender of an answer
    uint8_t ActionCategory = 0;
    uint8_t ActionDialogTokenSent = 0;
    // Set from the post until the machine took the frame, so that a second
    // request cannot slip in while the first is still on the ring.
    std::atomic<uint8_t> ActionFrameInFlight{0};
    // A frame for another channel waits here (an MLME pool block) from the
    // channel request until the grant posts it, or the channel time ends
    // without one; whoever takes the pointer owns the block.
    std::atomic<uint8_t*> ActionStoredFrame{nullptr};
    uint32_t ActionStoredLength = 0;
    // A frame that waits, with the machine in Sent, for the shared radio to
    // come back to the port's channel (an MLME pool block): the presence
    // report, or the end of the wait, sends it; an aborted task takes it
    // back. Whoever takes the pointer owns the block.
    std::atomic<uint8_t*> ActionPresenceFrame{nullptr};
    uint32_t ActionPresenceLength = 0;
    // 20/40 MHz coexistence of the link: bit 0 the link reports (set at link
    // up), bit 1 forty-MHz intolerant, bit 2 20 MHz width requested, bits 3
    // and 4 scanning exemption asked and granted, bit 6 a fixed intolerant
    // channel report; and the information byte last sent.
    uint8_t Coexist2040Byte = 0;
    uint32_t Coexist2040Flags = 0;
    uint8_t Coexist2040Info = 0;
};

struct ActionFrameAdapterRegion {
    // The last BSS transition request: a candidate of it is in the scan
    // table under the current SSID (cleared by the port's BTM timer), and
    // the channels and bands (1 2.4, 2 5, 3 6 GHz) it named.
    std::atomic<uint8_t> BtmCandidateFound{0};
    uint8_t BtmCandidateChannels[BTM_CANDIDATE_MAX] = {};
    uint8_t BtmCandidateBands[BTM_CANDIDATE_MAX] = {};
    // The MBO settings are on: a BSS transition request's association-retry
    // delay is then kept for connection control.
    uint8_t MboEnabled = 0;
    // The driver's last WNM notification request: its peer and token, which
    // the answer must carry.
    uint8_t MboNotificationPeer[6] = {};
    uint8_t MboDialogToken = 0;
};
