/*
 * Builds and parses the frames of Wi-Fi Direct service discovery (GAS public actions 10 to 13) and
 * the presence request, a vendor-specific action. The functions keep no state: the caller supplies
 * addresses, tokens and sequence numbers. Each builder starts with Header and appends category,
 * action fields and payload. The readers use fixed offsets that match this layout, so a change to
 * Header or Anqp must be carried over to ReadGas and ReadP2pVendorAction.
 */
#include "sim/air/p2p_peer_sd.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kCategoryVendor = 127;
constexpr uint8_t kWfa[4] = {0x50, 0x6F, 0x9A, 0x09};

void Le16(std::vector<uint8_t>& f, uint16_t v) {
    f.push_back(static_cast<uint8_t>(v));
    f.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(std::vector<uint8_t>& f, uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Always 24 octets (2 + 2 + 3 * 6 + 2), which puts the category at offset 24 in every frame built
// here.
std::vector<uint8_t> Header(const Mac& to, const Mac& from, const Mac& a3, uint16_t sequence) {
    std::vector<uint8_t> f = {0xD0, 0x00, 0x00, 0x00};
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), a3.begin(), a3.end());
    Le16(f, static_cast<uint16_t>(sequence << 4));
    return f;
}

// Advertisement protocol (ANQP), query length, the vendor-specific ANQP
// element with the Wi-Fi Direct OUI, the service update indicator and one
// service TLV for every protocol.
void Anqp(std::vector<uint8_t>& f, uint8_t transactionId, bool response) {
    f.insert(f.end(), {0x6C, 0x02, 0x00, 0x00});
    const uint16_t tlv = response ? 3 : 2;
    // The nested lengths must agree. After the query length come id 2, length 2, OUI and type 4,
    // indicator 2, TLV length 2 and the TLV body, so 12 + tlv; the inner length leaves out its own
    // id and length, so 8 + tlv. A request has 14 and 10, a response 15 and 11.
    Le16(f, static_cast<uint16_t>(12 + tlv));
    Le16(f, 0xDDDD);
    Le16(f, static_cast<uint16_t>(8 + tlv));
    f.insert(f.end(), kWfa, kWfa + 4);
    Le16(f, 1);  // service update indicator
    Le16(f, tlv);
    f.push_back(0);  // every service protocol
    f.push_back(transactionId);
    if (response) f.push_back(0);  // status: success
}

// Does no bounds check: at least offset + 6 octets must be there, which both readers make sure of
// before calling.
Mac At(std::span<const uint8_t> m, size_t offset) {
    Mac a{};
    std::copy_n(m.begin() + static_cast<long>(offset), 6, a.begin());
    return a;
}

}  // namespace

std::vector<uint8_t> GasInitialRequest(const Mac& to, const Mac& from, uint8_t token,
                                       uint8_t transactionId, uint16_t sequence) {
    auto f = Header(to, from, to, sequence);
    f.insert(f.end(), {kCategoryPublic, 10, token});
    Anqp(f, transactionId, false);
    return f;
}

std::vector<uint8_t> GasInitialResponse(const Mac& to, const Mac& from, uint8_t token,
                                        uint16_t status, uint16_t comebackDelay,
                                        uint8_t transactionId, uint16_t sequence) {
    auto f = Header(to, from, from, sequence);
    f.insert(f.end(), {kCategoryPublic, 11, token});
    Le16(f, status);
    Le16(f, comebackDelay);
    // A delay tells the requester to fetch the result later, so the query response is empty and
    // transactionId goes unused. With no delay the answer is complete in this frame.
    if (comebackDelay != 0) {
        f.insert(f.end(), {0x6C, 0x02, 0x00, 0x00});
        Le16(f, 0);
    } else {
        Anqp(f, transactionId, true);
    }
    return f;
}

std::vector<uint8_t> GasComeback(const Mac& to, const Mac& from, uint8_t action, uint8_t token,
                                 uint8_t fragmentId, uint16_t sequence) {
    auto f = Header(to, from, from, sequence);
    f.insert(f.end(), {kCategoryPublic, action, token});
    // Only action 13, the comeback response, has fields after the token; for any other action the
    // frame ends there. The response carries a fragment of zero length.
    if (action == 13) {
        Le16(f, 0);  // status
        f.push_back(fragmentId);
        Le16(f, 0);  // comeback delay
        f.insert(f.end(), {0x6C, 0x02, 0x00, 0x00});
        Le16(f, 0);
    }
    return f;
}

std::vector<uint8_t> PresenceRequest(const Mac& to, const Mac& from, uint8_t token,
                                     uint8_t count, uint32_t durationUs, uint32_t intervalUs,
                                     uint32_t startUs, uint16_t sequence) {
    auto f = Header(to, from, to, sequence);
    f.push_back(kCategoryVendor);
    f.insert(f.end(), kWfa, kWfa + 4);
    f.push_back(1);  // presence request
    f.push_back(token);
    // The Wi-Fi Direct element: a notice-of-absence attribute with one
    // descriptor.
    f.insert(f.end(), {221, 22, kWfa[0], kWfa[1], kWfa[2], kWfa[3], 12, 15, 0, 0, 0, count});
    Le32(f, durationUs);
    Le32(f, intervalUs);
    Le32(f, startUs);
    return f;
}

std::optional<GasView> ReadGas(std::span<const uint8_t> m) {
    // The mask ignores the two protocol version bits. 27 octets are the header plus category,
    // action and token, the part that all four actions share.
    if (m.size() < 27 || (m[0] & 0xFC) != 0xD0 || m[24] != kCategoryPublic || m[25] < 10 ||
        m[25] > 13) {
        return std::nullopt;
    }
    GasView v;
    v.a1 = At(m, 4);
    v.a2 = At(m, 10);
    v.a3 = At(m, 16);
    v.action = m[25];
    v.token = m[26];
    v.length = m.size();
    if (v.action == 11 && m.size() >= 31) {
        v.status = static_cast<uint16_t>(m[27] | m[28] << 8);
        v.comebackDelay = static_cast<uint16_t>(m[29] | m[30] << 8);
        // A response has status and delay, 4 octets, ahead of the payload, so its transaction id
        // is at 50 where a request has it at 46. A response with a comeback delay built here is 37
        // octets long and leaves the field at its default.
        if (m.size() >= 51) v.transactionId = m[50];  // the first service TLV's
    }
    if (v.action == 10 && m.size() >= 47) v.transactionId = m[46];
    return v;
}

std::optional<P2pVendorActionView> ReadP2pVendorAction(std::span<const uint8_t> m) {
    // 31 octets reach up to the token: category at 24, OUI and type at 25 to 28, subtype at 29,
    // token at 30. Elements start right after.
    if (m.size() < 31 || (m[0] & 0xFC) != 0xD0 || m[24] != kCategoryVendor ||
        !std::equal(kWfa, kWfa + 4, m.begin() + 25)) {
        return std::nullopt;
    }
    P2pVendorActionView v;
    v.a1 = At(m, 4);
    v.a2 = At(m, 10);
    v.subtype = m[29];
    v.token = m[30];
    size_t at = 31;
    // Attributes of several Wi-Fi Direct elements are joined in order and other elements skipped;
    // one that overruns the frame stops the walk but keeps what came before.
    while (at + 2 <= m.size() && at + 2 + m[at + 1] <= m.size()) {
        const uint8_t length = m[at + 1];
        if (m[at] == 221 && length >= 4 && std::equal(kWfa, kWfa + 4, m.begin() + static_cast<long>(at + 2))) {
            v.attributes.insert(v.attributes.end(), m.begin() + static_cast<long>(at + 6),
                                m.begin() + static_cast<long>(at + 2 + length));
        }
        at += 2u + length;
    }
    return v;
}

}  // namespace sim
