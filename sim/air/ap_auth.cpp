// The access point's side of authentication (open system, shared key with
// a challenge it checks after decrypting the third frame, fast transition)
// and of (re)association: it reads the station's request with its own code,
// checks SSID, basic rates and RSN against its BSS, and answers with the
// status its configuration asks for.
#include <algorithm>
#include <cstring>

#include "os/crypto/random.h"
#include "sim/air/access_point.h"
#include "sim/air/wep.h"

namespace sim {
namespace {

// Frame subtypes are kept as bare numbers; Header shifts them into the frame control byte, so 11
// becomes 0xB0.
constexpr uint8_t kSubAssocReq = 0;
constexpr uint8_t kSubAssocRsp = 1;
constexpr uint8_t kSubReassocReq = 2;
constexpr uint8_t kSubReassocRsp = 3;
constexpr uint8_t kSubAuth = 11;
constexpr uint8_t kEidChallenge = 16;
constexpr uint8_t kEidTimeoutInterval = 56;
constexpr uint8_t kEidMobilityDomain = 54;
constexpr uint8_t kEidFastTransition = 55;
constexpr uint16_t kStatusUnspecified = 1;
constexpr uint16_t kStatusUnsupportedAlg = 13;
constexpr uint16_t kStatusChallengeFailure = 15;
constexpr uint16_t kStatusBasicRates = 18;
constexpr uint16_t kStatusInvalidPairwise = 42;
constexpr uint16_t kStatusInvalidAkmp = 43;
constexpr uint16_t kStatusInvalidRsne = 72;
constexpr uint16_t kStatusInvalidElement = 40;
constexpr uint16_t kStatusUnsupportedGroup = 77;
constexpr uint8_t kExtOweDh = 32;
constexpr uint16_t kOweGroup19 = 19;
constexpr size_t kOweKey19 = 64;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}
// Reads little-endian and does not check bounds: the caller makes sure that at + 1 lies inside the
// span.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

std::vector<uint8_t> Header(uint8_t subtype, const Mac& to, const Mac& bssid) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(subtype << 4), 0, 0, 0};
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    Put16(f, 0);  // the medium numbers it
    return f;
}

// The suites of an RSN element body: pairwise and AKM lists.
struct RsnSuites {
    std::vector<uint8_t> pairwise, akm;
};
// Walks the element with a moving offset and gives up on the first inconsistency. With one
// pairwise and one AKM suite the counts sit at 6 and 12, the suites at 8 and 14, and the lists end
// at 18. Bytes after the AKM list are not read, nor are the version and group suite examined.
std::optional<RsnSuites> ReadRsn(std::span<const uint8_t> body) {
    // version (2), group (4), pairwise count + list, AKM count + list
    if (body.size() < 8) return std::nullopt;
    RsnSuites out;
    size_t at = 6;
    for (auto* list : {&out.pairwise, &out.akm}) {
        if (at + 2 > body.size()) return std::nullopt;
        const uint16_t count = Get16(body, at);
        at += 2;
        // An empty list is refused as well as one that runs past the end, so a successful result
        // has at least one suite in both lists.
        if (count == 0 || at + 4u * count > body.size()) return std::nullopt;
        for (uint16_t n = 0; n < count; ++n, at += 4) {
            // One suite with an OUI other than 00-0F-AC rejects the whole element, because only
            // the type byte is stored and it would be ambiguous without its OUI.
            if (body[at] != 0x00 || body[at + 1] != 0x0F || body[at + 2] != 0xAC) return std::nullopt;
            list->push_back(body[at + 3]);
        }
    }
    return out;
}

// The length 24 is the 8 bytes after it here plus four records of 4. In the third record 0x42
// means ACI 2 with AIFSN 2, 0x43 means ECWmin 3 and ECWmax 4 (windows of 7 and 15 slots), and 94
// is a TXOP limit in units of 32 us, or 3008 us.
std::vector<uint8_t> WmmParameterElement() {
    std::vector<uint8_t> e = {221, 24, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00, 0x00};
    // AC records: ACI/AIFSN, ECWmin/ECWmax, TXOP limit
    const uint8_t ac[4][4] = {{0x03, 0xA4, 0, 0}, {0x27, 0xA4, 0, 0},
                              {0x42, 0x43, 94, 0}, {0x62, 0x32, 47, 0}};
    for (const auto& r : ac) e.insert(e.end(), r, r + 4);
    return e;
}

}  // namespace

void AccessPoint::SetAuthConfig(ApAuthConfig config) {
    std::lock_guard lock(authMutex_);
    auth_ = std::move(config);
}

ApAuthLog AccessPoint::AuthLog() const {
    std::lock_guard lock(authMutex_);
    return authLog_;
}

// True means the frame needs no further handling. That includes authentication and association
// frames for another BSSID or with a group address as sender, which are swallowed without being
// logged.
bool AccessPoint::HearAuthAssoc(const MgmtView& m) {
    if (m.subtype != kSubAuth && m.subtype != kSubAssocReq && m.subtype != kSubReassocReq) {
        return false;
    }
    if (m.a1 != bss_.bssid || (m.a2[0] & 1) != 0) return true;  // not ours
    if (m.subtype == kSubAuth) {
        HearAuth(m);
    } else {
        HearAssoc(m, m.subtype == kSubReassocReq);
    }
    return true;
}

// Builds the answer under authMutex_ from the algorithm and sequence number, starting from the
// configured status, which each branch may replace. Frames that cannot be decrypted, are too short
// or have an unexpected pair of numbers count as dropped and get no answer.
void AccessPoint::HearAuth(const MgmtView& m) {
    std::vector<uint8_t> answer;
    {
        std::lock_guard lock(authMutex_);
        ++authLog_.authFrames;
        std::span<const uint8_t> body = m.body;
        std::vector<uint8_t> decrypted;
        const bool isProtected = m.isProtected;
        if (isProtected) {
            auto plain = WepDecrypt(body, auth_.wepKey);
            if (!plain.has_value()) {
                ++authLog_.dropped;
                return;
            }
            // body is only a view, so the plaintext moves into decrypted, which lives until the
            // end of the block; plain is gone after this branch.
            decrypted = std::move(*plain);
            body = decrypted;
        }
        // Algorithm, sequence number and status take two bytes each; elements start at offset 6.
        if (body.size() < 6) {
            ++authLog_.dropped;
            return;
        }
        const uint16_t alg = Get16(body, 0);
        const uint16_t seq = Get16(body, 2);
        answer = Header(kSubAuth, m.a2, bss_.bssid);
        uint16_t status = auth_.authStatus;
        std::vector<uint8_t> elements;
        uint16_t answerSeq = 2;
        if (alg == 0 && seq == 1) {
            // open system: the configured status
        } else if (alg == 1 && seq == 1) {
            if (auth_.wepKey.empty()) {
                status = kStatusUnsupportedAlg;
            } else if (status == 0) {
                // There is one challenge for the whole access point, so a new first frame from any
                // station replaces it and clears the earlier result. The length byte below is
                // fixed, so the challenge array has to hold 128 bytes.
                os::RandomBytes(authLog_.challenge);
                authLog_.challengeSent = true;
                authLog_.challengeMatched = false;
                elements = {kEidChallenge, 128};
                elements.insert(elements.end(), authLog_.challenge.begin(),
                                authLog_.challenge.end());
            }
        } else if (alg == 1 && seq == 3) {
            answerSeq = 4;
            // The echo must have arrived encrypted; a plaintext copy fails even when its bytes are
            // right. The text starts at 8, after 6 fixed bytes and the element's id and length, so
            // the body needs at least 136 bytes. The result overrides the configured status, which
            // therefore acts only on the first frame of this exchange.
            const bool match = isProtected && authLog_.challengeSent && body.size() >= 8 + 128 &&
                               body[6] == kEidChallenge && body[7] == 128 &&
                               std::equal(authLog_.challenge.begin(), authLog_.challenge.end(),
                                          body.begin() + 8);
            authLog_.challengeMatched = match;
            status = match ? 0 : kStatusChallengeFailure;
        } else if (alg == 2 && seq == 1) {
            if (!auth_.fastTransition) {
                status = kStatusUnsupportedAlg;
            } else if (status == 0) {
                // Echo the RSN, mobility-domain and fast-transition elements.
                for (uint8_t id : {kEidRsn, kEidMobilityDomain, kEidFastTransition}) {
                    // An element the station left out is skipped, not treated as an error.
                    if (auto e = FindElement(body.subspan(6), id)) {
                        elements.push_back(id);
                        elements.push_back(static_cast<uint8_t>(e->size()));
                        elements.insert(elements.end(), e->begin(), e->end());
                    }
                }
            }
        } else {
            // Other combinations, such as open system with sequence number 2, end here, and the
            // header already built is discarded.
            ++authLog_.dropped;
            return;
        }
        Put16(answer, alg);
        Put16(answer, answerSeq);
        Put16(answer, status);
        answer.insert(answer.end(), elements.begin(), elements.end());
        authLog_.lastAuthStatus = status;
    }
    // Sent after the lock is released: a station that hears the frame at once may reply on this
    // same thread and come back into HearAuth, which takes authMutex_ again.
    Put(std::move(answer));
}

// Returns the status for the response; 0 accepts. The first failing check decides, in the order
// SSID, basic rates, RSN, OWE key. The caller holds authMutex_, since auth_ is read here.
uint16_t AccessPoint::CheckAssocRequest(std::span<const uint8_t> elements) const {
    const auto ssid = FindElement(elements, kEidSsid);
    // The length is compared first so that a prefix does not match. The cast matters where char is
    // signed: byte 0xC3 would otherwise be compared with -61.
    if (!ssid.has_value() || ssid->size() != bss_.ssid.size() ||
        !std::equal(ssid->begin(), ssid->end(), bss_.ssid.begin(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
        return kStatusUnspecified;
    }
    // Every basic rate of the BSS must be among the station's rates.
    std::vector<uint8_t> ours;
    // The BSS's own rates come from the same function that fills the response, so the check and
    // the advertised rates cannot drift apart.
    AppendRateElements(ours, bss_);
    std::vector<uint8_t> theirs;
    for (uint8_t id : {kEidRates, kEidExtRates}) {
        if (auto r = FindElement(elements, id)) {
            // The top bit only marks a rate as basic, so it is removed before comparing: 0x8C, a
            // basic 6 Mbit/s, is looked up as 0x0C.
            for (uint8_t rate : *r) theirs.push_back(static_cast<uint8_t>(rate & 0x7F));
        }
    }
    for (uint8_t id : {kEidRates, kEidExtRates}) {
        auto r = FindElement(ours, id);
        if (!r.has_value()) continue;
        for (uint8_t rate : *r) {
            if ((rate & 0x80) != 0 &&
                std::find(theirs.begin(), theirs.end(), rate & 0x7F) == theirs.end()) {
                return kStatusBasicRates;
            }
        }
    }
    if (bss_.security != ApSecurity::Open) {
        const auto rsn = FindElement(elements, kEidRsn);
        if (!rsn.has_value()) return kStatusInvalidRsne;
        const auto suites = ReadRsn(*rsn);
        if (!suites.has_value()) return kStatusInvalidRsne;
        // Suite type 4 is CCMP-128; it only has to be among the station's pairwise suites.
        if (std::find(suites->pairwise.begin(), suites->pairwise.end(), 4) ==
            suites->pairwise.end()) {
            return kStatusInvalidPairwise;
        }
        // AKM types: 8 is SAE, 18 is OWE, 2 and 6 are PSK with SHA-1 and SHA-256. Fast transition
        // adds 9 for SAE and 4 otherwise.
        std::vector<uint8_t> allowed = bss_.security == ApSecurity::Wpa3Sae ? std::vector<uint8_t>{8}
                                       : bss_.security == ApSecurity::Owe   ? std::vector<uint8_t>{18}
                                                                            : std::vector<uint8_t>{2, 6};
        if (auth_.fastTransition) allowed.push_back(bss_.security == ApSecurity::Wpa3Sae ? 9 : 4);
        // A request has to name the single AKM it chose; a list of two is refused even if both are
        // allowed.
        if (suites->akm.size() != 1 ||
            std::find(allowed.begin(), allowed.end(), suites->akm[0]) == allowed.end()) {
            return kStatusInvalidAkmp;
        }
        if (bss_.security == ApSecurity::Owe) {
            // The station's Diffie-Hellman element: group 19 and its
            // 64-byte public key.
            const auto dh = FindElement(elements, kEidExtension, kExtOweDh);
            if (!dh.has_value() || dh->size() < 2) return kStatusInvalidElement;
            if (Get16(*dh, 0) != kOweGroup19 || dh->size() != 2 + kOweKey19) {
                return kStatusUnsupportedGroup;
            }
        }
    }
    // The configured status applies only once every check has passed, so it can turn an acceptable
    // request down but cannot hide a real mismatch.
    return auth_.assocStatus;
}

void AccessPoint::HearAssoc(const MgmtView& m, bool reassoc) {
    const size_t fixed = reassoc ? 10 : 4;  // capability, listen interval (, current AP)
    std::vector<uint8_t> answer;
    {
        std::lock_guard lock(authMutex_);
        // Has to come before the subspan calls below, which require the body to be at least as
        // long as the fixed fields.
        if (m.body.size() < fixed) {
            ++authLog_.dropped;
            return;
        }
        ++authLog_.assocRequests;
        authLog_.lastAssocRequest.assign(m.body.begin(), m.body.end());
        const uint16_t status = CheckAssocRequest(m.body.subspan(fixed));
        authLog_.lastAssocStatus = status;
        answer = Header(reassoc ? kSubReassocRsp : kSubAssocRsp, m.a2, bss_.bssid);
        // Bits: 0x0001 ESS, 0x0010 privacy, 0x0420 short preamble and short slot time, 0x0100
        // spectrum management. A secured BSS on 2.4 GHz without spectrum management gives 0x0431.
        uint16_t capability = 0x0001;
        if (bss_.security != ApSecurity::Open || !auth_.wepKey.empty()) capability |= 0x0010;
        if (bss_.channel.band == AirBand::Band2G4) capability |= 0x0420;
        if (bss_.spectrumManagement) capability |= 0x0100;
        Put16(answer, capability);
        Put16(answer, status);
        // Association id 1 with the two top bits set, as the field requires; each accepted station
        // gets this same id. A refusal carries 0.
        Put16(answer, status == 0 ? 0xC001 : 0);
        AppendRateElements(answer, bss_);
        // Status 30 is a temporary refusal. The element's type 3 marks its value as the
        // association comeback time, in time units; with comebackTu 0 the refusal goes out without
        // it.
        if (status == 30 && auth_.comebackTu != 0) {
            answer.insert(answer.end(), {kEidTimeoutInterval, 5, 3});
            Put32(answer, auth_.comebackTu);
        }
        if (status == 0) {
            AppendCapabilityElements(answer, bss_);
            const auto wmm = WmmParameterElement();
            answer.insert(answer.end(), wmm.begin(), wmm.end());
        }
        if (status == 0 && bss_.security == ApSecurity::Owe) {
            const auto dh = FindElement(m.body.subspan(fixed), kEidExtension, kExtOweDh);
            // Status 0 on an OWE BSS means CheckAssocRequest has already found this element with
            // its full length, so skipping the two group bytes leaves just the key.
            if (dh.has_value()) authLog_.oweStationKey.assign(dh->begin() + 2, dh->end());
            answer.insert(answer.end(), {kEidExtension,
                                         static_cast<uint8_t>(1 + 2 + auth_.owePublicKey.size()),
                                         kExtOweDh});
            Put16(answer, kOweGroup19);
            answer.insert(answer.end(), auth_.owePublicKey.begin(), auth_.owePublicKey.end());
        }
    }
    Put(std::move(answer));
}

}  // namespace sim
