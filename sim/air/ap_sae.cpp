/*
 * Plays the access point's half of the SAE exchange and of SA Query, and builds the management
 * frames for both and for teardown. Hear picks out the frames meant for this class and hands them
 * to HearAuth or HearSaQuery, which record what they saw in log_, choose a reply from config_ and
 * pass it down through SendAuth or SendSaQueryResponse to SendMgmt. mutex_ guards config_ and
 * log_; handlers release it before they send. No per-station state is kept, so a confirm is
 * answered whether or not a commit came before it.
 */
#include "sim/air/ap_sae.h"

#include <algorithm>
#include <cstring>

#include "sim/air/access_point.h"

namespace sim {
namespace {

constexpr uint16_t kAlgSae = 3;
constexpr uint16_t kStatusH2e = 126;
constexpr uint16_t kStatusTokenRequired = 76;
constexpr uint8_t kCategorySaQuery = 8;
constexpr uint8_t kFcProtectedByte1 = 0x40;
// These sizes fix the frame lengths checked below: a commit body has at least 8 + 32 + 64 = 104
// bytes, a confirm body exactly 8 + 32 = 40.
constexpr size_t kScalar19 = 32;
constexpr size_t kElement19 = 64;
constexpr size_t kConfirm19 = 32;
constexpr uint8_t kExtRejectedGroups = 92;
constexpr uint8_t kExtTokenContainer = 93;

// Reads a little-endian field, so bytes 13 00 (hex) give 19. There is no bounds check: the caller
// must know that at + 1 lies inside the span.
uint16_t Le16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

}  // namespace

void ApSae::Configure(ApSaeConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

// Returns a copy taken under the lock, so a caller can inspect it while further frames are being
// heard.
ApSaeLog ApSae::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

bool ApSae::Hear(const MgmtView& m, bool wasProtected) {
    if (m.a1 != ap_.bss_.bssid) return false;
    // Authentication frames with another algorithm number fall through to false, which leaves them
    // for the caller to handle.
    if (m.subtype == kSubtypeAuth && m.body.size() >= 2 && Le16(m.body, 0) == kAlgSae) {
        HearAuth(m);
        return true;
    }
    // The mask drops the top bit of the category, which 802.11 sets on an action frame returned as
    // an error, so 0x88 counts as SA Query just like 0x08.
    if (m.subtype == kSubtypeAction && !m.body.empty() && (m.body[0] & 0x7F) == kCategorySaQuery) {
        HearSaQuery(m, wasProtected);
        return true;
    }
    return false;
}

// Checks a station's commit against the layout of group 19: fixed fields,
// then a 32-byte scalar and a 64-byte element, then (hash-to-element)
// elements that must each fit, or (otherwise) an anti-clogging token in
// front of the scalar when the body is longer than both.
std::vector<uint8_t> ApSae::CheckCommit(std::span<const uint8_t> body, bool h2e) {
    // Runs with mutex_ already held by HearAuth and must not lock it again, since std::mutex is
    // not recursive. Problems are only logged: the caller goes on to answer the commit even after
    // a framing error. The body must have at least 8 bytes for the group to be readable.
    std::vector<uint8_t> token;
    const uint16_t group = Le16(body, 6);
    if (group != kSaeGroup19) {
        log_.framingErrors.push_back("group " + std::to_string(group));
        return token;
    }
    size_t at = 8;
    const size_t fields = kScalar19 + kElement19;
    if (body.size() < at + fields) {
        log_.framingErrors.push_back("commit shorter than scalar and element");
        return token;
    }
    // The token has no length field of its own here, so its size is whatever exceeds scalar and
    // element. A 136-byte body gives 136 - 8 - 96 = 32 token bytes at 8 to 39, and the scalar then
    // starts at 40.
    if (!h2e && body.size() > at + fields) {
        token.assign(body.begin() + at, body.end() - fields);
        log_.lastToken = token;
        at += token.size();
    }
    log_.lastScalar.assign(body.begin() + at, body.begin() + at + kScalar19);
    log_.lastElement.assign(body.begin() + at + kScalar19, body.begin() + at + fields);
    at += fields;
    while (h2e && at < body.size()) {
        // Three bytes must remain because the id, the length and the extension id are all read
        // below, and the length may not run past the body. With 5 bytes left, the largest length
        // that fits is 3.
        if (body.size() - at < 3 || body[at + 1] > body.size() - at - 2) {
            log_.framingErrors.push_back("element cut short");
            return token;
        }
        const uint8_t id = body[at];
        const uint8_t len = body[at + 1];
        if (id != kEidExtension ||
            (body[at + 2] != kExtTokenContainer && body[at + 2] != kExtRejectedGroups)) {
            log_.framingErrors.push_back("unexpected element " + std::to_string(id));
            return token;
        }
        if (body[at + 2] == kExtTokenContainer) {
            // The length also counts the extension id, so a 32-byte token has length 33 and
            // occupies at + 3 up to, but not including, at + 35.
            token.assign(body.begin() + at + 3, body.begin() + at + 2 + len);
            log_.lastToken = token;
        }
        at += 2 + len;
    }
    return token;
}

// Logs and checks the frame under the lock, then builds the reply from local copies with the lock
// released. A frame that fails the checks made directly here gets no reply.
void ApSae::HearAuth(const MgmtView& m) {
    if (m.body.size() < 6) {
        std::lock_guard lock(mutex_);
        log_.framingErrors.push_back("authentication frame without its fixed fields");
        return;
    }
    const uint16_t seq = Le16(m.body, 2);
    const uint16_t status = Le16(m.body, 4);
    ApSaeConfig config;
    std::vector<uint8_t> token;
    uint32_t commitNumber = 0;
    {
        std::lock_guard lock(mutex_);
        config = config_;
        if (seq == 1) {
            // Counted before any check, so a malformed commit also uses up one of the commits
            // covered by commitAnswerCount.
            commitNumber = ++log_.commits;
            log_.commitStatuses.push_back(status);
            // Only 0 and 126 get past this point, which is what lets the commit reply further down
            // echo the station's status unchanged.
            if (m.body.size() < 8 || (status != 0 && status != kStatusH2e)) {
                log_.framingErrors.push_back("commit status " + std::to_string(status));
                return;
            }
            token = CheckCommit(m.body, status == kStatusH2e);
        } else if (seq == 2) {
            ++log_.confirms;
            if (m.body.size() != 8 + kConfirm19 || status != 0) {
                log_.framingErrors.push_back("confirm of " + std::to_string(m.body.size()) +
                                             " bytes, status " + std::to_string(status));
                return;
            }
            log_.lastSendConfirm = Le16(m.body, 6);
            log_.lastConfirm.assign(m.body.begin() + 8, m.body.end());
        } else {
            log_.framingErrors.push_back("sequence " + std::to_string(seq));
            return;
        }
    }
    std::vector<uint8_t> rest;
    if (seq == 1) {
        SaeCommitAnswer answer = config.commitAnswer;
        // With commitAnswer Silent and a count of 1, commit 1 gets nothing and commit 2, being
        // greater than 1, gets the normal commit. The count runs over the commits of all stations
        // together and is not reset by Configure.
        if (config.commitAnswerCount != 0 && commitNumber > config.commitAnswerCount) {
            answer = SaeCommitAnswer::Commit;
        }
        const bool tokenRequired =
            answer == SaeCommitAnswer::Status && config.commitStatus == kStatusTokenRequired;
        // An empty token never matches, so a station that sent none is asked again even if the
        // configured token is empty too.
        if (tokenRequired && !token.empty() && token == config.antiCloggingToken) {
            answer = SaeCommitAnswer::Commit;
        }
        switch (answer) {
            case SaeCommitAnswer::Silent:
                return;
            case SaeCommitAnswer::Status:
                Put16(rest, kSaeGroup19);
                // The token follows the group; a hash-to-element station
                // gets it in a token container.
                if (tokenRequired && status == kStatusH2e) {
                    rest.push_back(kEidExtension);
                    // The length byte includes the extension id, which leaves room for a token of
                    // at most 254 bytes.
                    rest.push_back(static_cast<uint8_t>(1 + config.antiCloggingToken.size()));
                    rest.push_back(kExtTokenContainer);
                }
                if (tokenRequired) {
                    rest.insert(rest.end(), config.antiCloggingToken.begin(),
                                config.antiCloggingToken.end());
                }
                SendAuth(m.a2, 1, config.commitStatus, rest);
                return;
            case SaeCommitAnswer::Commit:
                break;
        }
        Put16(rest, kSaeGroup19);
        rest.insert(rest.end(), config.scalar.begin(), config.scalar.end());
        rest.insert(rest.end(), config.element.begin(), config.element.end());
        if (status == kStatusH2e && !config.containerToken.empty()) {
            rest.push_back(kEidExtension);
            rest.push_back(static_cast<uint8_t>(1 + config.containerToken.size()));
            rest.push_back(kExtTokenContainer);
            rest.insert(rest.end(), config.containerToken.begin(), config.containerToken.end());
        }
        // Repeating the status tells the station that the reply uses the same method as its own
        // commit: 126 for hash-to-element, 0 otherwise.
        SendAuth(m.a2, 1, status, rest);
        return;
    }
    // Only sequence 2 gets here, as sequence 1 has returned above and other values were rejected
    // under the lock. The station's confirm value is logged but not verified.
    if (!config.answerConfirm) return;
    Put16(rest, config.sendConfirm);
    rest.insert(rest.end(), config.confirm.begin(), config.confirm.end());
    SendAuth(m.a2, 2, 0, rest);
}

void ApSae::HearSaQuery(const MgmtView& m, bool wasProtected) {
    if (m.body.size() < 4) {
        std::lock_guard lock(mutex_);
        log_.framingErrors.push_back("short SA Query");
        return;
    }
    const uint8_t action = m.body[1];
    const uint16_t id = Le16(m.body, 2);
    bool answer = false;
    bool protectedFrame = false;
    {
        std::lock_guard lock(mutex_);
        // Only requests (action 0) are counted and answered. A response is still consumed by Hear,
        // but leaves no trace in the log.
        if (action != 0) return;
        ++log_.saQueryRequests;
        if (wasProtected) ++log_.saQueryRequestsProtected;
        log_.saQueryIds.push_back(id);
        answer = config_.answerSaQuery;
        protectedFrame = config_.saQueryProtected;
    }
    // The reply repeats the request's transaction id, by which the station matches it to its
    // query.
    if (answer) SendSaQueryResponse(m.a2, ap_.bss_.bssid, id, protectedFrame);
}

void ApSae::SendAuth(const Mac& to, uint16_t sequence, uint16_t status,
                     std::span<const uint8_t> rest) {
    std::vector<uint8_t> body;
    Put16(body, kAlgSae);
    Put16(body, sequence);
    Put16(body, status);
    body.insert(body.end(), rest.begin(), rest.end());
    SendMgmt(kSubtypeAuth, to, ap_.bss_.bssid, false, body);
}

void ApSae::SendMgmt(uint8_t subtype, const Mac& to, const Mac& from, bool protectedFrame,
                     std::span<const uint8_t> body) {
    // The subtype fills the high four bits and type and version stay 0, meaning management:
    // subtype 11 gives 0xB0. The two zeros at the end are the duration field.
    std::vector<uint8_t> f = {static_cast<uint8_t>(subtype << 4),
                              static_cast<uint8_t>(protectedFrame ? kFcProtectedByte1 : 0), 0, 0};
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), ap_.bss_.bssid.begin(), ap_.bss_.bssid.end());
    // The low four bits are the fragment number, left at 0, so sequence number 5 is written as
    // 0x0050. The cast keeps the low 12 bits of the counter.
    Put16(f, static_cast<uint16_t>(ap_.NextSequence() << 4));
    f.insert(f.end(), body.begin(), body.end());
    // ProtectManagement is given the frame with the Protected bit clear. If it returns a sealed
    // frame, that one is sent. If it returns nothing, the bit is set again and the frame goes out
    // with its plain body, as it also does when Rsn() is null.
    if (protectedFrame && ap_.Rsn() != nullptr) {
        f[1] = 0;
        if (auto sealed = ap_.Rsn()->ProtectManagement(f)) {
            ap_.Put(std::move(*sealed));
            return;
        }
        f[1] = kFcProtectedByte1;
    }
    ap_.Put(std::move(f));
}

void ApSae::SendDeauthentication(const Mac& to, uint16_t reason, bool protectedFrame) {
    std::vector<uint8_t> body;
    Put16(body, reason);
    SendMgmt(kSubtypeDeauth, to, ap_.bss_.bssid, protectedFrame, body);
}

void ApSae::SendDisassociation(const Mac& to, uint16_t reason, bool protectedFrame) {
    std::vector<uint8_t> body;
    Put16(body, reason);
    SendMgmt(kSubtypeDisassoc, to, ap_.bss_.bssid, protectedFrame, body);
}

void ApSae::SendSaQueryRequest(const Mac& to, uint16_t transactionId, bool protectedFrame) {
    std::vector<uint8_t> body = {kCategorySaQuery, 0};
    Put16(body, transactionId);
    SendMgmt(kSubtypeAction, to, ap_.bss_.bssid, protectedFrame, body);
}

void ApSae::SendSaQueryResponse(const Mac& to, const Mac& from, uint16_t transactionId,
                                bool protectedFrame) {
    // The sender goes into address 2 only; SendMgmt still writes the real BSSID into address 3,
    // even when from is some other address.
    std::vector<uint8_t> body = {kCategorySaQuery, 1};
    Put16(body, transactionId);
    SendMgmt(kSubtypeAction, to, from, protectedFrame, body);
}

}  // namespace sim
