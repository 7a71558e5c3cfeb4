/*
 * Builds the reduced neighbour report element and decides whether a 6 GHz access point answers a
 * probe request. ReducedNeighbourReport turns each RnrField into a header plus fixed-length
 * entries, and NeighbourField makes such a field from one access point. ShortSsid ties the two
 * sides together: its value goes into the entries and is compared with the list a probe carries.
 * All functions are stateless.
 */
#include "sim/air/ap_neighbours.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t kTbttOffsetUnknown = 0xFF;
constexpr uint8_t kParamSameSsid = 0x02;
constexpr uint8_t kParamColocated = 0x40;
constexpr uint8_t kPsdUnknown = 0x7F;

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One TBTT information entry of a field's length.
void Entry(std::vector<uint8_t>& out, const RnrNeighbour& n, uint8_t length) {
    const size_t start = out.size();
    out.push_back(kTbttOffsetUnknown);
    const bool bssid = length >= 7;
    const bool shortSsid = length == 5 || length == 6 || length >= 11;
    if (bssid) out.insert(out.end(), n.bssid.begin(), n.bssid.end());
    if (shortSsid) Put32(out, ShortSsid(n.ssid));
    const size_t used = out.size() - start;
    if (used < length) {
        out.push_back(static_cast<uint8_t>(kParamColocated | (n.sameSsid ? kParamSameSsid : 0)));
    }
    if (out.size() - start < length) out.push_back(kPsdUnknown);
    out.resize(start + length, 0);
}

}  // namespace

// Bit by bit reflected CRC-32; `0u - (crc & 1u)` is all ones or zero, so the polynomial is applied
// only when a 1 is shifted out. "123456789" gives 0xCBF43926.
uint32_t ShortSsid(std::string_view ssid) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : ssid) {
        crc ^= static_cast<uint8_t>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::vector<uint8_t> ReducedNeighbourReport(const std::vector<RnrField>& fields) {
    std::vector<uint8_t> body;
    for (const RnrField& f : fields) {
        // The count is stored minus one in four bits, so 0 and 17 have no encoding.
        if (f.neighbours.empty() || f.neighbours.size() > 16) continue;
        std::vector<uint8_t> field = {
            static_cast<uint8_t>((f.neighbours.size() - 1) << 4), f.tbttLength, f.opClass,
            f.channel};
        for (const RnrNeighbour& n : f.neighbours) Entry(field, n, f.tbttLength);
        // Ends at the first field that does not fit, even if a later one would. One-neighbour
        // fields of length 13 take 4 + 13 = 17 bytes, so fifteen fill the 255 exactly.
        if (body.size() + field.size() > 255) break;
        body.insert(body.end(), field.begin(), field.end());
    }
    std::vector<uint8_t> element = {kEidReducedNeighbourReport, static_cast<uint8_t>(body.size())};
    element.insert(element.end(), body.begin(), body.end());
    return element;
}

RnrField NeighbourField(const BssDescription& sixGhz, uint8_t tbttLength, bool sameSsid) {
    RnrField f;
    f.channel = sixGhz.channel.number;
    f.tbttLength = tbttLength;
    f.neighbours.push_back({sixGhz.bssid, sixGhz.ssid, sameSsid});
    return f;
}

bool AnswersDirectedProbe(const BssDescription& bss, const MgmtView& probe) {
    if (probe.a1 == bss.bssid || probe.a3 == bss.bssid) return true;
    const auto ssid = FindElement(probe.body, kEidSsid);
    // An empty SSID element is the wildcard and names nobody, so it does not count as a match.
    if (ssid.has_value() && !ssid->empty() && ssid->size() == bss.ssid.size() &&
        std::equal(ssid->begin(), ssid->end(), bss.ssid.begin(),
                   [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
        return true;
    }
    const auto list = FindElement(probe.body, kEidExtension, kExtShortSsidList);
    if (!list.has_value()) return false;
    const uint32_t own = ShortSsid(bss.ssid);
    // The element's body after its extension id: 4 bytes per short SSID.
    for (size_t at = 0; at + 4 <= list->size(); at += 4) {
        // Little-endian, the byte order Put32 writes.
        const uint32_t v = static_cast<uint32_t>((*list)[at]) | (uint32_t{(*list)[at + 1]} << 8) |
                           (uint32_t{(*list)[at + 2]} << 16) | (uint32_t{(*list)[at + 3]} << 24);
        if (v == own) return true;
    }
    return false;
}

}  // namespace sim
