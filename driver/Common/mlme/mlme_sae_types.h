// SAE authentication, SA Query and the teardown the access point starts:
// the port's and the adapter's state of these machines.
#pragma once
#include <atomic>
#include <cstdint>

// One OS-supplied byte string of the SAE exchange. The bytes travel inline
// in the MLME message that carries the request, never as a pointer into a
// buffer a later request may free.
struct SaeByteArray {
    uint32_t Length = 0;
    uint32_t Offset = 0;  // into the message's data area
};

// Presence and list bits of SaeParams.
inline constexpr uint32_t SAE_PARAMS_STATUS_PRESENT = 0x4;
inline constexpr uint32_t SAE_COMMIT_TOKEN_PRESENT = 0x1;
inline constexpr uint32_t SAE_COMMIT_REJECTED_GROUPS_PRESENT = 0x2;

// Request types.
inline constexpr uint32_t SAE_REQUEST_COMMIT = 0;
inline constexpr uint32_t SAE_REQUEST_CONFIRM = 1;
inline constexpr uint32_t SAE_REQUEST_FAILURE = 2;
inline constexpr uint32_t SAE_REQUEST_COMMIT_H2E = 4;

// The SAE parameter record: filled by the SAE-parameters property and posted
// to the SAE machine with its byte strings behind it (SaeMessageBody).
struct SaeParams {
    uint32_t PresenceFlags = 0;
    uint8_t PeerAddress[6] = {};
    uint32_t RequestType = 0;
    uint32_t CommitFlags = 0;
    uint16_t FiniteCyclicGroup = 0;
    SaeByteArray Scalar;
    SaeByteArray Element;
    SaeByteArray AntiCloggingToken;
    SaeByteArray RejectedGroups;
    uint16_t SendConfirm = 0;
    SaeByteArray Confirm;
    uint32_t Status = 0;
};

inline constexpr uint32_t SAE_SAVED_COMMIT_SIZE = 256;

struct SaePortRegion {
    SaeParams SaeParamsRecord;  // the last request's fixed fields
    uint8_t SaeSavedCommit[SAE_SAVED_COMMIT_SIZE] = {};
    uint32_t SaeSavedCommitLength = 0;  // 0: nothing saved
    uint8_t SaeCommitResent = 0;
    uint8_t SaeConfirmResendRequested = 0;
    std::atomic<uint32_t> SaeH2eMode{0};  // 1: hash-to-element
    // Length byte of the token container of the access point's last commit
    // in hash-to-element mode; 0 when none.
    std::atomic<uint8_t> SaePeerTokenContainerLength{0};
    uint8_t OweAuth = 0;  // the connection's algorithm is OWE
    uint8_t SaeRetry = 0;
    uint32_t SaeWait = 0;  // the OS's SAE answer is awaited

    // SA Query.
    std::atomic<uint8_t> SaQueryFinished{0};

    // The access point ended the link.
    uint8_t LostBssid[6] = {};
};

struct SaeAdapterRegion {
    std::atomic<uint8_t> SaeCommitSkipToggle{0};
    // The SA Query transaction id: starts at a random value, one more for
    // every request sent.
    std::atomic<uint16_t> SaQueryTransactionId{0};
    std::atomic<uint8_t> SaQueryIdSeeded{0};
    std::atomic<uint8_t> PeerInitiatedLoss{0};
    std::atomic<int64_t> LastLinkLossTime{0};
};
