// The access point's side of SAE authentication, SA Query and the teardown
// frames it sends. SAE's cryptography is not modelled: the access point
// answers a commit with a fixed, test-chosen scalar and element of group 19
// and a confirm with a fixed confirm value; what it checks is the framing of
// the station's frames. Protection on the air belongs to the link
// encryption: a frame "protected" here carries the Protected bit with its
// body as it would arrive decrypted.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/air/mgmt_frames.h"

namespace sim {

class AccessPoint;

inline constexpr uint8_t kSubtypeDisassoc = 10;
inline constexpr uint8_t kSubtypeAuth = 11;
inline constexpr uint8_t kSubtypeDeauth = 12;
inline constexpr uint8_t kSubtypeAction = 13;
inline constexpr uint16_t kSaeGroup19 = 19;

enum class SaeCommitAnswer : uint8_t {
    Commit,  // its own commit (status 0, or 126 to a hash-to-element commit)
    Silent,  // nothing
    Status,  // a commit frame carrying only commitStatus (30, 76, ...)
};

struct ApSaeConfig {
    SaeCommitAnswer commitAnswer = SaeCommitAnswer::Commit;
    uint16_t commitStatus = 0;
    std::vector<uint8_t> antiCloggingToken = {};  // sent with status 76
    // The access point's own commit and confirm (group 19: 32-byte scalar,
    // 64-byte element, 32-byte confirm).
    std::vector<uint8_t> scalar = std::vector<uint8_t>(32, 0xA1);
    std::vector<uint8_t> element = std::vector<uint8_t>(64, 0xB2);
    std::vector<uint8_t> confirm = std::vector<uint8_t>(32, 0xC3);
    uint16_t sendConfirm = 1;
    // In hash-to-element mode the commit carries a token container with
    // this token when it is not empty.
    std::vector<uint8_t> containerToken = {};
    bool answerConfirm = true;
    bool answerSaQuery = true;
    bool saQueryProtected = true;
    // Non-zero: only this many commits get commitAnswer, later ones the
    // access point's own commit (a first commit lost, or turned away once
    // with status 30). Status 76 needs no count: a commit that carries
    // antiCloggingToken is answered, any other gets 76 again.
    uint32_t commitAnswerCount = 0;
};

// What the access point heard from a station.
struct ApSaeLog {
    uint32_t commits = 0;
    uint32_t confirms = 0;
    uint32_t saQueryRequests = 0;
    uint32_t saQueryRequestsProtected = 0;  // of them, heard protected and decrypted
    std::vector<uint16_t> saQueryIds;
    std::vector<std::string> framingErrors;
    std::vector<uint8_t> lastScalar;
    std::vector<uint8_t> lastElement;
    std::vector<uint8_t> lastToken;
    std::vector<uint8_t> lastConfirm;
    uint16_t lastSendConfirm = 0;
    std::vector<uint16_t> commitStatuses;  // of the station's commits, in order
};

class ApSae {
  public:
    explicit ApSae(AccessPoint& ap) : ap_(ap) {}
    void Configure(ApSaeConfig config);
    ApSaeLog Log() const;

    // Takes SAE authentication frames and SA Query action frames addressed
    // to the BSS; false for any other frame. wasProtected: the frame came
    // protected and was decrypted.
    bool Hear(const MgmtView& m, bool wasProtected = false);

    // Teardown and SA Query frames the access point starts.
    void SendDeauthentication(const Mac& to, uint16_t reason, bool protectedFrame);
    void SendDisassociation(const Mac& to, uint16_t reason, bool protectedFrame);
    void SendSaQueryRequest(const Mac& to, uint16_t transactionId, bool protectedFrame);
    // An SA Query response as anyone may forge it: any sender, any id.
    void SendSaQueryResponse(const Mac& to, const Mac& from, uint16_t transactionId,
                             bool protectedFrame);

  private:
    void HearAuth(const MgmtView& m);
    void HearSaQuery(const MgmtView& m, bool wasProtected);
    // The anti-clogging token the commit carried (empty: none).
    std::vector<uint8_t> CheckCommit(std::span<const uint8_t> body, bool h2e);
    void SendAuth(const Mac& to, uint16_t sequence, uint16_t status, std::span<const uint8_t> rest);
    void SendMgmt(uint8_t subtype, const Mac& to, const Mac& from, bool protectedFrame,
                  std::span<const uint8_t> body);

    AccessPoint& ap_;
    mutable std::mutex mutex_;
    ApSaeConfig config_;
    ApSaeLog log_;
};

}  // namespace sim
