/*
 * Checks the host's transmit power limit tables, which arrive in pieces, and assembles them into
 * complete sets per form and band. OnCommand unwraps the legacy or unified framing and passes the
 * contents to Take, which gathers pieces in pending_. A set moves to applied_ only when its last
 * piece arrives and the band's channels are all there; until then the set applied before stays in
 * force.
 */
#include "sim/firmware/power_limits.h"

#include <algorithm>

#include "sim/common/bytes.h"
#include "sim/common/text.h"

namespace sim::fw {
namespace {

constexpr uint16_t kPerRate = 0x5D;
constexpr uint16_t kLegacy = 0x95;
constexpr uint16_t kUniPowerLimit = 0x2C;
constexpr uint16_t kUniPerRateTag = 1;
constexpr size_t kHead = 44;

// The form is not named in the command; the entry size tells it. An entry is one channel byte
// followed by its limits, so 33 bytes carry 32 limits and 70 carry 69.
std::optional<PowerLimitForm> FormOf(uint16_t commandId, size_t entryBytes) {
    if (commandId == kLegacy) {
        return entryBytes == 33 ? std::optional(PowerLimitForm::Legacy) : std::nullopt;
    }
    switch (entryBytes) {
        case 70: return PowerLimitForm::V1;
        case 162: return PowerLimitForm::V2;
        case 450: return PowerLimitForm::V3;
        default: return std::nullopt;
    }
}

}  // namespace

const char* PowerLimitFormName(PowerLimitForm form) {
    switch (form) {
        case PowerLimitForm::V1: return "V1";
        case PowerLimitForm::V2: return "V2";
        case PowerLimitForm::V3: return "V3";
        case PowerLimitForm::Legacy: return "legacy";
    }
    return "?";
}

// The lists hold 14, 52 and 109 channels for bands 1, 2 and 3, and Take demands exactly that many.
// Another band gives an empty list, so Take checks the band before it uses front().
std::vector<uint8_t> PowerLimitChannels(uint8_t band) {
    std::vector<uint8_t> out;
    auto run = [&](int first, int last, int step) {
        for (int c = first; c <= last; c += step) out.push_back(static_cast<uint8_t>(c));
    };
    if (band == 1) run(1, 14, 1);
    if (band == 2) {
        run(36, 64, 2);
        run(100, 128, 2);
        run(132, 144, 2);  // no 130
        run(149, 177, 2);
    }
    if (band == 3) {
        for (int first = 1; first <= 193; first += 32) run(first, first + 28, 2);
        run(225, 229, 2);
        out.push_back(233);
    }
    return out;
}

// True means the command was a power-limit command, not that it was accepted; a refusal shows in
// why alone.
bool PowerLimitStore::OnCommand(const Command& c, std::string* why) {
    if (c.framing == Framing::Legacy && (c.id == kPerRate || c.id == kLegacy)) {
        return Take(c.payload, static_cast<uint8_t>(c.id), why);
    }
    if (c.framing != Framing::Unified || c.id != kUniPowerLimit) return false;
    const std::span<const uint8_t> area = TlvArea(c);
    ByteReader r(area);
    const uint16_t tag = r.U16(0);
    const uint16_t length = r.U16(2);
    if (!r.ok() || tag != kUniPerRateTag || length < 4 || length != area.size()) {
        *why = Format("power-limit element tag %u of %u bytes in %u", tag, length,
                      static_cast<uint32_t>(area.size()));
        return true;
    }
    // Past the 4-byte element head the contents match the older per-rate command, so both framings
    // share one path and the same pending sets.
    return Take(area.subspan(4), kPerRate, why);
}

bool PowerLimitStore::Take(std::span<const uint8_t> p, uint8_t commandId, std::string* why) {
    ++pieces_;
    ByteReader r(p);
    const uint8_t kind = r.U8(1);
    const uint8_t n = r.U8(4);
    const uint8_t band = r.U8(5);
    const uint8_t last = r.U8(6);
    // The order matters: the size test keeps the subtraction from wrapping, and n == 0 is caught
    // before the remainder divides by it. Eight entries of 70 bytes make 44 + 560 = 604 bytes.
    if (!r.ok() || p.size() < kHead || n == 0 || (p.size() - kHead) % n != 0) {
        *why = Format("power-limit command 0x%02x of %u bytes with %u entries", commandId,
                      static_cast<uint32_t>(p.size()), n);
        return true;
    }
    const size_t entry = (p.size() - kHead) / n;
    const std::optional<PowerLimitForm> form = FormOf(commandId, entry);
    bool zero = p[0] == 0 && p[2] == 0 && p[3] == 0 && p[7] == 0;
    for (size_t i = 10; i < kHead; ++i) zero = zero && p[i] == 0;
    const bool kindOk = commandId == kLegacy ? kind == 1 : kind == 0;
    // A command with a head but no entry data gives an entry size of 0, which has no form, so the
    // reads of p[kHead] and e[0] below stay in bounds.
    if (!form.has_value() || !zero || !kindOk || band < 1 || band > 3 || last > 1) {
        *why = Format("power-limit command 0x%02x: entry %u bytes, kind %u, band %u, last %u%s",
                      commandId, static_cast<uint32_t>(entry), kind, band, last,
                      zero ? "" : ", reserved bytes set");
        return true;
    }
    const PowerLimitKey key{*form, band};
    PowerLimitBand& set = pending_[key];
    const std::vector<uint8_t> channels = PowerLimitChannels(band);
    // A piece that starts with the band's first channel starts the band
    // anew: the host sends a set again from its beginning.
    if (!set.channels.empty() && p[kHead] == channels.front()) set = PowerLimitBand{};
    const std::array<char, 2> country{static_cast<char>(p[8]), static_cast<char>(p[9])};
    if (!set.channels.empty() && set.country != country) {
        *why = Format("%s band %u: a piece for %c%c among pieces for %c%c",
                      PowerLimitFormName(*form), band, country[0], country[1], set.country[0],
                      set.country[1]);
        // Dropping the set makes the host start over: later pieces alone can no longer reach the
        // full channel count.
        pending_.erase(key);
        return true;
    }
    set.country = country;
    for (uint8_t i = 0; i < n; ++i) {
        const auto e = p.subspan(kHead + i * entry, entry);
        if (std::find(channels.begin(), channels.end(), e[0]) == channels.end() ||
            set.channels.count(e[0]) != 0) {
            *why = Format("%s band %u: channel %u unknown or twice", PowerLimitFormName(*form),
                          band, e[0]);
            pending_.erase(key);
            return true;
        }
        std::vector<int8_t> values(entry - 1);
        // Limits are signed bytes: 0xFE is stored as -2.
        for (size_t k = 1; k < entry; ++k) values[k - 1] = static_cast<int8_t>(e[k]);
        set.channels[e[0]] = std::move(values);
    }
    if (last == 1) {
        // set refers into pending_, so its contents are moved out before the erase, and it must
        // not be used afterwards.
        PowerLimitBand done = std::move(set);
        pending_.erase(key);
        // Comparing counts is enough, because unknown and repeated channels were refused above.
        if (done.channels.size() != channels.size()) {
            *why = Format("%s band %u ended with %u of %u channels", PowerLimitFormName(*form),
                          band, static_cast<uint32_t>(done.channels.size()),
                          static_cast<uint32_t>(channels.size()));
            return true;
        }
        applied_[key] = std::move(done);
        ++completed_;
    }
    return true;
}

}  // namespace sim::fw
