// The sequence guard of a station port's connection indications: the last
// step, the steps allowed now, the marks of an open sequence and a ring of
// step records kept for diagnosis; and the guard's adapter-wide bytes.
#pragma once
#include <atomic>
#include <cstdint>

// Step codes; any other value of the last indication reads as idle.
inline constexpr uint32_t INDICATION_CONNECTION_START = 0x1;
inline constexpr uint32_t INDICATION_ASSOCIATION_START = 0x2;
inline constexpr uint32_t INDICATION_ASSOCIATION_COMPLETION = 0x4;
inline constexpr uint32_t INDICATION_CONNECTION_COMPLETION = 0x8;
inline constexpr uint32_t INDICATION_ROAMING_START = 0x10;
inline constexpr uint32_t INDICATION_ROAMING_COMPLETION = 0x20;
inline constexpr uint32_t INDICATION_DISASSOCIATION = 0x40;
inline constexpr uint32_t INDICATION_IDLE = 0x8000;

// Allowed masks.
inline constexpr uint32_t INDICATION_MASK_IDLE = 0x51;          // after a completion or a reset
inline constexpr uint32_t INDICATION_MASK_CONNECTING = 0x0A;    // after connection start
inline constexpr uint32_t INDICATION_MASK_ASSOCIATING = 0x04;   // after association start
inline constexpr uint32_t INDICATION_MASK_ASSOCIATED = 0x2A;    // after association completion
inline constexpr uint32_t INDICATION_MASK_DISASSOCIATED = 0x11; // after disassociation
inline constexpr uint32_t INDICATION_MASK_DISASSOC_WAIT_END = 0x13;

inline constexpr uint32_t INDICATION_HISTORY_SIZE = 63;
inline constexpr uint32_t INDICATION_RESET_CALLER = 900;  // caller codes of the reset start here
inline constexpr uint32_t INDICATION_RESET_HISTORY_CODE = 0x9999;

struct IndicationHistoryEntry {
    uint32_t LastIndication = 0;
    uint32_t AllowedMask = 0;
    uint32_t CallerCode = 0;
    uint8_t Suppressed = 0;
    uint8_t ConnectionStarted = 0;
    uint8_t AssociationStarted = 0;
    uint8_t Allowed = 0;  // the mask admitted the last indication
};

// Steps run on the MLME thread, timer callbacks and the control thread
// without a lock; the bytes are atomics so that each is read whole.
struct IndicationPortRegion {
    std::atomic<uint32_t> LastIndication{0};
    std::atomic<uint32_t> AllowedMask{0};
    std::atomic<uint8_t> IndicationSuppressed{0};
    std::atomic<uint8_t> IndicationInProgress{0};
    std::atomic<uint8_t> ConnectionStarted{0};
    std::atomic<uint8_t> AssociationStarted{0};
    std::atomic<uint8_t> ForceCompletion{0};
    std::atomic<uint8_t> RoamPending{0};
    uint8_t HistoryIndex = 0;
    IndicationHistoryEntry History[INDICATION_HISTORY_SIZE] = {};
    // The link quality (0-100) and speeds (bit/s) last reported for the
    // port; a report goes out only when one of them changes.
    uint8_t ReportedLinkQuality = 0;
    uint64_t ReportedTxLinkSpeed = 0;
    uint64_t ReportedRxLinkSpeed = 0;
};

struct IndicationAdapterRegion {
    std::atomic<uint8_t> ConnectInProgress{0};
    uint8_t ConnectRequestByte = 0;  // the request byte of the current connect
};
