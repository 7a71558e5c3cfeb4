/*
 * Turns a domain command's payload into a DomainRecord, whichever of three layouts it arrives in.
 * The framing picks out the unified form, and exact payload length then separates the legacy plan
 * from the legacy list. Both list layouts share ReadEntries, while the plan is expanded channel by
 * channel. A rejected command yields no partial record, and `why` is written without a null check,
 * so callers must pass a valid string.
 */
#include "sim/firmware/domain.h"

#include "sim/common/bytes.h"

namespace sim::fw {
namespace {

constexpr size_t kEntryLength = 8;
constexpr size_t kSubbands = 12;
constexpr size_t kUniElementAt = 8;

// The entries of the list form from `at`, the three counts telling their
// bands in order.
bool ReadEntries(ByteReader& r, size_t size, size_t at, const std::array<uint8_t, 3>& counts,
                 DomainRecord* out, std::string* why) {
    const size_t n = size_t{counts[0]} + counts[1] + counts[2];
    if (at + kEntryLength * n > size) {
        *why = "domain: " + std::to_string(n) + " entries do not fit the command";
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const size_t e = at + kEntryLength * i;
        // With counts {2, 1, 1}, entries 0 and 1 get band 1, entry 2 band 2 and entry 3 band 3.
        const uint8_t band = i < counts[0] ? 1 : i < size_t{counts[0]} + counts[1] ? 2 : 3;
        const uint16_t channel = r.U16(e);
        if (channel == 0 || channel > 255 || r.U16(e + 2) != 0) {
            *why = "domain: entry " + std::to_string(i) + " is not a channel";
            return false;
        }
        out->channels.push_back({band, static_cast<uint8_t>(channel), r.U32(e + 4)});
    }
    return r.ok();
}

}  // namespace

bool IsDomainCommand(const Command& c) {
    return (c.framing == Framing::Legacy && c.id == kLegacyDomain) ||
           (c.framing == Framing::Unified && c.id == kUniDomainCommand);
}

std::optional<DomainRecord> DecodeDomain(const Command& c, std::string* why) {
    if (!IsDomainCommand(c)) {
        *why = "not a domain command";
        return std::nullopt;
    }
    const std::vector<uint8_t>& p = c.payload;
    ByteReader r(p);
    DomainRecord d;
    d.payload = p;
    d.country = {static_cast<char>(r.U8(0)), static_cast<char>(r.U8(1))};
    if (c.framing == Framing::Unified) {
        // One element of tag 2: its length covers its head and the entries.
        const uint16_t tag = r.U16(kUniElementAt);
        const uint16_t length = r.U16(kUniElementAt + 2);
        d.counts = {r.U8(12), r.U8(13), r.U8(14)};
        if (!r.ok() || tag != 2 || kUniElementAt + length != p.size()) {
            *why = "domain: element does not cover the command";
            return std::nullopt;
        }
        if (!ReadEntries(r, p.size(), 16, d.counts, &d, why)) return std::nullopt;
        return d;
    }
    // Must be tested before the list form; the two cannot collide, since 104 - 12 = 92 is not a
    // multiple of 8.
    if (p.size() == kDomainPlanLength) {
        d.planForm = true;
        for (size_t s = 0; s < kSubbands; ++s) {
            const size_t at = 4 + 8 * s;
            const uint8_t band = r.U8(at + 1);
            // An empty slot is skipped rather than ending the plan, so later sub-bands still
            // count.
            if (band == 0) continue;
            if (band > 3) {
                *why = "domain: sub-band " + std::to_string(s) + " of band " + std::to_string(band);
                return std::nullopt;
            }
            const uint8_t step = r.U8(at + 2), first = r.U8(at + 3), count = r.U8(at + 4);
            for (uint32_t j = 0; j < count; ++j) {
                // First 36, step 4 and count 4 give 36, 40, 44 and 48.
                const uint32_t channel = first + j * step;
                if (channel == 0 || channel > 255) {
                    *why = "domain: sub-band " + std::to_string(s) + " leaves the channel numbers";
                    return std::nullopt;
                }
                d.channels.push_back({band, static_cast<uint8_t>(channel), 0});
                // The plan carries no per-band totals, so they are tallied here.
                d.counts[band - 1]++;
            }
        }
        return d;
    }
    d.counts = {r.U8(8), r.U8(9), r.U8(10)};
    // The ok() test has to come first: below 12 bytes the unsigned subtraction wraps, and a 4-byte
    // payload would pass the remainder test.
    if (!r.ok() || (p.size() - 12) % kEntryLength != 0) {
        *why = "domain: " + std::to_string(p.size()) + " bytes are neither form";
        return std::nullopt;
    }
    if (!ReadEntries(r, p.size(), 12, d.counts, &d, why)) return std::nullopt;
    // ReadEntries only refuses counts that overrun the payload; this refuses leftovers, such as 28
    // bytes whose counts total one entry (12 + 8 = 20).
    if (12 + kEntryLength * d.channels.size() != p.size()) {
        *why = "domain: the counts do not cover the command";
        return std::nullopt;
    }
    return d;
}

}  // namespace sim::fw
