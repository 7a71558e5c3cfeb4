/*
 * Decodes a host command into named numbers and byte strings, with the same names for legacy and
 * unified framing, so that the two forms of one command can be compared. DecodeCommandFields walks
 * kRows, takes the first row that matches and runs that row's decoder over a Fields helper. Length
 * checks are largely left to the reader: a read past the end marks it as failed, and the whole
 * result is then dropped. Where the two forms number a value differently, small conversion
 * functions bring them together; where a command repeats data within itself, some decoders add an
 * extra field if the copies disagree.
 */
#include "sim/firmware/cmd_fields.h"

#include <algorithm>
#include <vector>

#include "sim/common/bytes.h"
#include "sim/firmware/scan.h"

namespace sim::fw {
namespace {

// A reader that writes what it reads into the fields.
struct Fields {
    // Offsets count from the start of the payload, and size() is the length of the whole payload,
    // not of what is left.
    ByteReader r;
    CommandFields& out;
    std::span<const uint8_t> bytes;  // the whole payload, for decoders of their own
    void V(const char* name, size_t at, size_t width = 1) {
        // A width other than 1 or 2 reads four bytes. The width is not kept with the value, so a
        // byte in one form and a word in the other compare as equal numbers.
        out.values[name] = width == 1 ? r.U8(at) : width == 2 ? r.U16(at) : r.U32(at);
    }
    void Set(const char* name, uint64_t value) { out.values[name] = value; }
    void B(const char* name, size_t at, size_t n) {
        // A count worked out from a short command (a wrapped size) spoils
        // the decode instead of allocating.
        if (n > r.size()) {
            // Reading one byte past the end is how a decoder marks the command as undecodable;
            // ScanFields does the same.
            r.U8(r.size());
            return;
        }
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = r.U8(at + i);
        out.blobs[name] = std::move(bytes);
    }
    uint8_t U8(size_t at) { return r.U8(at); }
    uint16_t U16(size_t at) { return r.U16(at); }
    uint32_t U32(size_t at) { return r.U32(at); }
};

using Decode = void (*)(Fields& f);

// One row ties together both wire forms of a command. Several rows may share an id; the tag, the
// payload bounds or, for some legacy ids, a payload byte then decides between them.
struct Row {
    const char* kind;
    uint8_t legacyId;
    uint8_t legacyExt;  // with 0xED
    uint16_t uniId;
    // A value of -1 accepts any first tag. For the legacy ids that serve several rows,
    // DecodeCommandFields also uses this number to pick the row, so it matters for both framings.
    int uniTag;  // the first element's tag
    Decode legacy;
    Decode unified;
    // Unified payload bounds that tell apart commands of one id and tag.
    size_t uniMinPayload = 0;
    // Both bounds are inclusive, and they are checked for unified commands only.
    size_t uniMaxPayload = SIZE_MAX;
};

// ---- network, BSS and station-record commands

// Calls fn(tag, offset) for each element from `from` on that fits.
template <typename Fn>
void EachTlv(Fields& f, size_t from, Fn&& fn) {
    size_t at = from;
    while (at + 4 <= f.r.size()) {
        const uint16_t tag = f.U16(at);
        const uint16_t length = f.U16(at + 2);
        // The length includes the four header bytes. A smaller one could keep the loop in place
        // for ever, and one that runs past the payload ends the walk. The elements before it still
        // count, and the decode does not fail because of it.
        if (length < 4 || at + length > f.r.size()) break;
        fn(tag, at);
        // An element at 4 with length 8 puts the next one at 12.
        at += length;
    }
}

// Turns the legacy width into the unified code. Legacy 0 covers two unified codes, told apart by
// sco: 0 without it and 1 with it. From there the codes shift, so legacy 2 becomes 3 and legacy 3
// becomes 6.
uint8_t UniWidthCode(uint8_t width, uint8_t sco) {
    switch (width) {
        case 0: return sco != 0 ? 1 : 0;
        case 1: return 2;
        case 2: return 3;
        case 3: return 6;
        case 4: return 7;
        default: return 0;
    }
}

// Folds three legacy bytes into the one 32-bit word that the unified element with tag 3 carries.
// For erp 1, ht 3 and b6 1 the result is 0x20 | 0x08 | 0x80 = 0xA8. The ht values exclude each
// other, so at most one of their three bits is set.
uint32_t ProtectionBits(uint8_t erp, uint8_t ht, uint8_t b6) {
    uint32_t bits = erp != 0 ? 0x20 : 0;
    if (ht == 1) bits |= 0x02;
    if (ht == 2) bits |= 0x04;
    if (ht == 3) bits |= 0x08;
    if (b6 == 1) bits |= 0x80;
    return bits;
}

// The 22-byte radio-link record at `at`, as the device reads its meaning.
void LegacyRlm(Fields& f, size_t at) {
    // The calls are joined by commas into one statement. Elsewhere in this file the same style
    // lets an if without braces govern a whole chain, so changing a comma to a semicolon there
    // would make the later calls unconditional.
    f.V("primary", at + 2), f.V("s0", at + 16), f.V("s1", at + 17);
    f.Set("width", UniWidthCode(f.U8(at + 15), f.U8(at + 3)));
    f.V("tx streams", at + 20), f.V("rx streams", at + 21), f.V("ht1", at + 12);
    f.V("sco", at + 3), f.V("band", at + 1);
    f.Set("protection", ProtectionBits(f.U8(at + 4), f.U8(at + 5), f.U8(at + 6)));
    // The legacy byte is only a flag, while the unified element carries the slot time itself in
    // two bytes, so the flag is turned into that number.
    f.Set("slot", f.U8(at + 14) != 0 ? 9 : 20);
}

// The radio-link elements (tags 2, 3 and 0x17) of a unified BSS command.
void UniRlm(Fields& f, uint16_t tag, size_t t) {
    // t points at the element's header, so its first data byte is at t + 4. Tags other than the
    // three handled here add nothing.
    if (tag == 0x02) {
        f.V("primary", t + 4), f.V("s0", t + 5), f.V("s1", t + 6), f.V("width", t + 7);
        f.V("tx streams", t + 8), f.V("rx streams", t + 9), f.V("ht1", t + 10);
        f.V("sco", t + 11), f.V("band", t + 12);
    } else if (tag == 0x03) {
        f.V("protection", t + 4, 4);
    } else if (tag == 0x17) {
        f.V("slot", t + 8, 2);
    }
}

// Both network activation rows use this decoder, so it makes no difference that a legacy command
// always stops at the first of them.
void LegacyActivation(Fields& f) {
    f.V("bss", 0), f.V("active", 1), f.V("own mac", 3);
    f.B("address", 4, 6), f.V("wlan", 10), f.V("b11", 11);
}

void LegacyBssInfo(Fields& f) {
    // The SSID field runs from byte 4 to byte 35, right up to the BSSID at 36; the limit of 32
    // keeps a larger length byte from pulling the BSSID into the name.
    const size_t ssid = std::min<size_t>(f.U8(3), 32);
    f.V("bss", 0), f.B("ssid", 4, ssid), f.B("bssid", 36, 6), f.V("b42", 42);
    f.V("w44", 44, 2), f.V("w46", 46, 2), f.V("b49", 49), f.V("b52", 52), f.V("auth", 53);
    f.V("b54", 54), f.V("b56", 56), f.V("wlan", 58), f.V("b59", 59), f.V("iot", 61);
    f.V("d64", 64, 4), f.V("network type", 91), f.V("b102", 102), f.V("b103", 103);
    const uint8_t b90 = f.U8(90);
    // Brought to the unified numbering, where 4 is written as 0xFF and 3 as 0xFE; BandFromUni goes
    // the other way for the channel commands.
    f.Set("b90", b90 == 4 ? 0xFF : b90 == 3 ? 0xFE : b90);
    // The radio-link record takes up bytes 68 to 89 and ends just before b90.
    LegacyRlm(f, 68);
}

void UniBssInfo(Fields& f) {
    f.V("bss", 0);
    // The elements may come in any order, and one that is missing leaves its names out of the
    // result instead of setting them to zero.
    EachTlv(f, 4, [&](uint16_t tag, size_t t) {
        switch (tag) {
            case 0x00:
                f.V("b90", t + 7), f.V("network type", t + 13), f.B("bssid", t + 14, 6);
                f.V("wlan", t + 20, 2), f.V("b52", t + 28, 2);
                break;
            case 0x0B: f.V("w44", t + 4, 2), f.V("w46", t + 6, 2); break;
            case 0x10: f.V("auth", t + 4), f.V("b54", t + 5); break;
            case 0x0F: f.V("b42", t + 4); break;
            case 0x0D:
                // The length byte at t + 7 stands just before the name and has the same limit of
                // 32 as in the legacy form.
                f.V("b59", t + 4), f.B("ssid", t + 8, std::min<size_t>(f.U8(t + 7), 32));
                break;
            case 0x0E: f.V("d64", t + 4, 4); break;
            case 0x06: f.V("b102", t + 4), f.V("b103", t + 5); break;
            case 0x0C: f.V("b56", t + 4); break;
            case 0x18: f.V("b49", t + 4), f.V("iot", t + 5); break;
            // Tags unknown to UniRlm as well are passed over without a trace, unlike in UniStaRec,
            // which records them.
            default: UniRlm(f, tag, t); break;
        }
    });
}

// The legacy command has a one-byte code where the unified element has a 32-bit value. Codes not
// listed here, whatever they are, give 0x10001.
uint64_t StaConnType(uint8_t code) {
    switch (code) {
        case 0x22: return 0x20001;
        case 0x41: return 0x10002;
        case 0x42: return 0x20002;
        default: return 0x10001;
    }
}

void LegacyStaRec(Fields& f) {
    f.V("bss", 12), f.V("wlan", 54), f.Set("connection", StaConnType(f.U8(1)));
    f.V("b18", 18), f.V("w8", 8, 2), f.B("address", 2, 6);
    bool ht = false;
    // The legacy record has room for these ten bytes in every command, while the unified form has
    // an element for them that may be absent. All zeros therefore count as absent, and neither
    // "w14" nor "ht mcs" is set.
    for (size_t i = 24; i < 34; ++i) ht = ht || f.U8(i) != 0;
    if (ht) f.V("w14", 14, 2), f.B("ht mcs", 24, 10);
    f.V("state", 20), f.V("d88", 88, 4), f.V("he", 69);
    // The same rule for a pair of words: one of them being nonzero is enough to report both.
    if (f.U16(40) != 0 || f.U16(42) != 0) f.V("w40", 40, 2), f.V("w42", 42, 2);
    // Here the first value alone decides. If it is zero, the two words after it are left out even
    // if they are set.
    if (f.U32(56) != 0) f.V("d56", 56, 4), f.V("w60", 60, 2), f.V("w64", 64, 2);
    f.V("w16", 16, 2), f.V("phy", 13), f.V("b48", 48), f.V("b68", 68), f.V("b50", 50);
    f.V("b76", 76), f.V("b77", 77), f.V("b128", 128), f.V("b129", 129), f.V("d132", 132, 4);
    // Bit 0x40 of the phy byte selects the layout: two 16-bit values at 92 and 94, or two single
    // bytes at 92 and 93. The unified element has 16-bit values in either case.
    if ((f.U8(13) & 0x40) != 0) {
        f.V("v92", 92, 2), f.V("v94", 94, 2);
    } else {
        f.V("v92", 92), f.V("v94", 93);
    }
    if (f.U16(168) != 0) f.V("w168", 168, 2);
    bool he = false;
    // The 17 bytes from 136 to 152 are the six of "he mac" and the eleven of "he phy" together; a
    // single nonzero byte brings in both, along with the three words behind them.
    for (size_t i = 136; i < 153; ++i) he = he || f.U8(i) != 0;
    if (he) {
        f.B("he mac", 136, 6), f.B("he phy", 142, 11);
        f.V("m156", 156, 2), f.V("m160", 160, 2), f.V("m164", 164, 2);
    }
    f.V("b19", 19), f.V("b52", 52), f.V("b53", 53);
}

void UniStaRec(Fields& f) {
    f.V("bss", 0), f.V("wlan", 1);
    // The fixed part is eight bytes here, against four in the BSS command.
    EachTlv(f, 8, [&](uint16_t tag, size_t t) {
        switch (tag) {
            case 0x00:
                f.V("connection", t + 4, 4), f.V("b18", t + 9), f.V("w8", t + 10, 2);
                f.B("address", t + 12, 6);
                break;
            case 0x01: f.V("w14", t + 4, 2), f.B("ht mcs", t + 6, 10); break;
            case 0x07: f.V("state", t + 4), f.V("d88", t + 8, 4), f.V("he", t + 12); break;
            case 0x09: f.V("w40", t + 4, 2), f.V("w42", t + 6, 2); break;
            case 0x0A: f.V("d56", t + 4, 4), f.V("w60", t + 8, 2), f.V("w64", t + 10, 2); break;
            case 0x15:
                f.V("w16", t + 4, 2), f.V("phy", t + 6), f.V("b48", t + 7), f.V("b68", t + 8);
                f.V("b50", t + 9);
                break;
            case 0x16:
                f.V("b76", t + 4), f.V("b77", t + 5), f.V("b128", t + 6), f.V("b129", t + 7);
                f.V("d132", t + 8, 4), f.V("v92", t + 12, 2), f.V("v94", t + 14, 2);
                break;
            case 0x17: f.V("w168", t + 4, 2); break;
            case 0x19:
                f.B("he mac", t + 4, 6), f.B("he phy", t + 10, 11);
                f.V("m156", t + 22, 2), f.V("m160", t + 24, 2), f.V("m164", t + 26, 2);
                break;
            case 0x24: f.V("b19", t + 4), f.V("b52", t + 5), f.V("b53", t + 6); break;
            // A tag without a case leaves a visible field, so the result differs from that of a
            // legacy command. If there are several such tags, the last one stays.
            default: f.Set("unknown tag", tag); break;
        }
    });
}

// Channel-privilege numbering: the legacy form's widths and bands.
uint64_t WidthFromUni(uint8_t v) { return v == 6 ? 4 : (v <= 3 ? v : 0); }
// Unified 0xFF and 0xFE become 4 and 3; other numbers pass unchanged.
uint64_t BandFromUni(uint8_t v) { return v == 0xFF ? 4 : v == 0xFE ? 3 : v; }
// Out-of-range widths become 0 here, as they do in WidthFromUni. A legacy 4 and a unified 6 both
// end up as 4.
uint64_t WidthFromLegacy(uint8_t v) { return v >= 1 && v <= 4 ? v : 0; }
uint64_t BeaconKindFromLegacy(uint8_t v) { return v >= 2 && v <= 5 ? v : 1; }
// The table turns a unified code from 0 to 4 into the legacy numbering. Any other code gives 0xFF,
// which BeaconKindFromLegacy never returns, so a wrong code cannot pass for a match.
uint64_t BeaconKindFromUni(uint8_t v) {
    static constexpr uint8_t kBack[] = {2, 1, 3, 4, 5};
    return v < 5 ? kBack[v] : 0xFF;
}

// ---- scan commands: the scan engine's own decoders, their result as fields

void ScanFields(Fields& f, bool decoded, const ScanRequest& q) {
    if (!decoded) {
        f.r.U8(f.r.size());  // a scan the engine refuses decodes to nothing
        return;
    }
    f.Set("token", q.token), f.Set("bss", q.bssIndex), f.Set("scan type", q.scanType);
    f.Set("ssid type", q.ssidType), f.Set("channel type", q.channelType);
    f.Set("dfs dwell", q.dfsDwellMs), f.Set("channel dwell", q.channelDwellMs);
    f.Set("min dwell", q.minDwellMs);
    std::vector<uint8_t> ssids;
    for (const auto& ssid : q.ssids) {
        // Each name is preceded by its length, so the borders stay visible in the joined bytes:
        // "ab" and "c" give 2, 'a', 'b', 1, 'c', which "a" and "bc" would not.
        ssids.push_back(static_cast<uint8_t>(ssid.size()));
        ssids.insert(ssids.end(), ssid.begin(), ssid.end());
    }
    f.out.blobs["ssids"] = ssids;
    std::vector<uint8_t> shortSsids;
    for (uint32_t s : q.shortSsids) {
        // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
        for (int i = 0; i < 4; ++i) shortSsids.push_back(static_cast<uint8_t>(s >> (8 * i)));
    }
    f.out.blobs["short ssids"] = shortSsids;
    std::vector<uint8_t> channels;
    // Two bytes per channel, since a number alone can occur in more than one band.
    for (const ScanChannelEntry& e : q.channels) channels.push_back(e.band), channels.push_back(e.number);
    f.out.blobs["channels"] = channels;
    f.out.blobs["extra elements"] = q.extraElements;
    // The field exists only if the request carries such an address. The other lists are stored
    // even when empty, so an empty list and a missing address look different.
    if (q.randomAddress.has_value()) {
        f.out.blobs["random address"] = {q.randomAddress->begin(), q.randomAddress->end()};
    }
    std::vector<uint8_t> bssids;
    for (const Mac& m : q.bssids) bssids.insert(bssids.end(), m.begin(), m.end());
    f.out.blobs["bssids"] = bssids;
    f.out.blobs["bssid channels"] = q.bssidChannels;
    f.out.blobs["bssid ssid indexes"] = q.bssidSsidIndexes;
}

// The order matters, because the first match wins. A unified 0x02 command whose first tag is 0 is
// network activation at 36 to 56 bytes and falls through to BSS information from 57 bytes on. The
// latter accepts any tag, so it has to stay behind the more specific rows of that id.
const Row kRows[] = {
    {"scan request", kLegacyScanV2, 0, kUniScan, kUniScanTagParams,
     [](Fields& f) {
         // The payload's length says which of the chip's two layouts it is.
         ScanRequest q;
         std::string why;
         const size_t n = f.r.size();
         const bool known = n == kScanV2Length || n == kScanV2LongLength;
         // With a length that fits neither layout the decoder is not called at all, and ScanFields
         // makes the whole decode fail.
         ScanFields(f, known && DecodeLegacyScanV2(f.bytes, n, &q, &why), q);
     },
     [](Fields& f) {
         ScanRequest q;
         std::string why;
         ScanFields(f, DecodeUnifiedScan(f.bytes, &q, &why), q);
     }},
    // The scheduled scan: its switch (legacy 0x61) and its record (legacy
    // 0x62, 1,288 bytes), which goes out as one element per part.
    {"scheduled scan switch", 0x61, 0, kUniScan, 0x04, [](Fields& f) { f.V("enable", 0); },
     [](Fields& f) { f.V("enable", 8); }},
    {"scheduled scan", 0x62, 0, kUniScan, 0x03,
     [](Fields& f) {
         f.V("b0", 0), f.V("b1", 1), f.V("b2", 2), f.V("b1074", 1074), f.B("tail", 1204, 20);
         f.V("bss", 1224), f.B("values", 1228, 16);
         // The limits are the sizes of the record's fixed arrays: 8 + 36 * 10 = 368, where the
         // networks begin; 368 + 44 * 16 = 1072, the channel type; and 1076 + 2 * 64 = 1204, the
         // tail. A larger count would read into the next array.
         if (const size_t n = std::min<size_t>(f.U8(3), 10); n > 0) {
             f.Set("hidden count", n), f.B("hidden", 8, 36 * n);
         }
         if (const size_t n = std::min<size_t>(f.U8(4), 16); n > 0) f.B("networks", 368, 44 * n);
         if (const size_t n = std::min<size_t>(f.U8(1073), 64); n > 0) {
             // The channel type is set only together with a channel list, just as the unified form
             // keeps both in one element.
             f.V("channel type", 1072), f.B("channels", 1076, 2 * n);
         }
     },
     [](Fields& f) {
         f.V("b1", 0), f.V("bss", 1);
         EachTlv(f, 4, [&](uint16_t tag, size_t t) {
             switch (tag) {
                 case 0x03:
                     f.V("b0", t + 4), f.V("b2", t + 5), f.V("b1074", t + 6);
                     f.B("tail", t + 8, 20);
                     break;
                 case 0x0A:
                     // The count is not limited here, since the elements vary in length; one that
                     // reaches past the payload fails in B.
                     f.V("hidden count", t + 5), f.B("hidden", t + 8, 36 * size_t{f.U8(t + 5)});
                     break;
                 case 0x0C:
                     f.V("channel type", t + 4), f.B("channels", t + 8, 2 * size_t{f.U8(t + 5)});
                     break;
                 case 0x0F: f.B("networks", t + 8, 44 * size_t{f.U8(t + 4)}); break;
                 case 0x05: f.B("values", t + 4, 16); break;
                 default: f.Set("unknown tag", tag); break;
             }
         });
     }},
    // Register access: a plain register in element 0, a radio register
    // (address 0x99......) in element 1 with the radio's number ahead.
    {"register access", 0xC0, 0, 0x0D, 0, [](Fields& f) { f.V("address", 0, 4), f.V("value", 4, 4); },
     [](Fields& f) { f.V("address", 8, 4), f.V("value", 12, 4); }, 16, 16},
    {"register access", 0xC0, 0, 0x0D, 1, [](Fields& f) { f.V("address", 0, 4), f.V("value", 4, 4); },
     [](Fields& f) {
         f.V("address", 12, 4), f.V("value", 16, 4);
         // The radio's number is also part of the address, in bits 16 to 23: address 0x99020010
         // calls for 2 in the word at 8. The extra field appears only if the two disagree.
         if (f.U16(8) != ((f.U32(12) >> 16) & 0xFF)) f.Set("radio number differs", f.U16(8));
     },
     20, 20},
    {"scan cancel", kLegacyScanAbort, 0, kUniScan, kUniScanTagCancel,
     [](Fields& f) { f.V("bss", 0), f.V("b1", 1); },
     [](Fields& f) { f.V("bss", 0), f.V("b1", 8); }},
    {"customer config", 0x70, 0, 0x0E, 1,
     [](Fields& f) {
         f.V("item", 8);
         f.V("length", 10, 2);
         // The field "length" keeps the number as sent, while the bytes copied stop at 272.
         f.B("bytes", 12, std::min<size_t>(f.U16(10), 272));
     },
     [](Fields& f) {
         // The item and the length have changed places compared with the legacy form.
         f.V("item", 10);
         f.V("length", 8, 2);
         f.B("bytes", 12, std::min<size_t>(f.U16(8), 272));
     }},
    {"debug control", 0xC4, 0, 0x0E, 0,
     [](Fields& f) { f.V("item", 0, 4), f.V("value", 4, 4); },
     [](Fields& f) { f.V("item", 8, 4), f.V("value", 12, 4); }},
    {"receive filter", 0x0A, 0, 0x08, 2, [](Fields& f) { f.V("filter", 0, 4); },
     [](Fields& f) { f.V("filter", 8, 4); }},
    {"multi-band mode", 0x28, 0, 0x28, 0, [](Fields& f) { f.V("mode", 0); },
     [](Fields& f) { f.V("mode", 8); }},
    {"power control", 0x04, 0, 0x0F, 0, [](Fields& f) { f.V("value", 0); },
     [](Fields& f) { f.V("value", 8); }},
    {"power save off", 0x17, 0, 0x02, 0x1B, [](Fields& f) { f.V("bss", 0); },
     [](Fields& f) { f.V("bss", 0); }},
    {"power save on", 0x16, 0, 0x02, 0x16,
     [](Fields& f) { f.V("bss", 0), f.V("interval", 4, 2), f.V("dtim", 1); },
     [](Fields& f) { f.V("bss", 0), f.V("interval", 8, 2), f.V("dtim", 10); }},
    {"power save mode", 0x05, 0, 0x02, 0x15,
     [](Fields& f) { f.V("bss", 0), f.V("mode", 1); },
     [](Fields& f) { f.V("bss", 0), f.V("mode", 8); }},
    {"U-APSD test", 0x1E, 0, 0x02, 0x13,
     [](Fields& f) { f.V("acs", 0), f.V("value1", 1), f.V("value2", 2), f.V("bss", 4); },
     [](Fields& f) {
         // The unified form spreads the legacy byte over two: 0x0A at 8 and 0x05 at 9 give 0xA5.
         f.Set("acs", (f.U8(8) << 4) | (f.U8(9) & 0x0F));
         f.V("value1", 16), f.V("value2", 17), f.V("bss", 0);
     }},
    {"suspend mode", 0x58, 0, 0x05, 0,
     [](Fields& f) { f.V("bss", 0), f.V("mode", 1), f.V("flag", 2); },
     [](Fields& f) { f.V("bss", 0), f.V("mode", 8), f.V("flag", 9); }},
    {"firmware log to host", 0xC5, 0, 0x0B, 0, [](Fields& f) { f.V("to host", 0); },
     [](Fields& f) { f.V("to host", 8); }},
    {"recovery action 0", 0xED, 0x81, 0x13, 0, [](Fields& f) { f.V("action", 0); },
     [](Fields& f) { f.Set("action", 0); }},
    {"recovery action 1", 0xED, 0x81, 0x13, 1, [](Fields& f) { f.V("action", 0), f.V("v1", 1); },
     [](Fields& f) { f.Set("action", 1), f.V("v1", 8); }},
    {"recovery action 2", 0xED, 0x81, 0x13, 2, [](Fields& f) { f.V("action", 0), f.V("v1", 1); },
     [](Fields& f) { f.Set("action", 2), f.V("v1", 8, 4); }},
    {"recovery action 3", 0xED, 0x81, 0x13, 3,
     [](Fields& f) { f.V("action", 0), f.V("v1", 1), f.V("v2", 2); },
     [](Fields& f) { f.Set("action", 3), f.V("v1", 8), f.V("v2", 9); }},
    {"recovery action 4", 0xED, 0x81, 0x13, 4, [](Fields& f) { f.V("action", 0), f.V("v1", 1); },
     [](Fields& f) { f.Set("action", 4), f.V("v1", 8); }},
    {"Bluetooth control", 0xED, 0xBF, 0x7B, -1, [](Fields& f) { f.V("request", 0); },
     [](Fields& f) { f.V("request", 4, 2); }},
    {"country power limits", 0x5D, 0, 0x2C, 1,
     [](Fields& f) { f.B("table", 0, f.r.size()); },
     [](Fields& f) { f.B("table", 8, f.r.size() >= 8 ? f.r.size() - 8 : 0); }},
    {"channel request", 0x1C, 0, 0x27, 0,
     [](Fields& f) {
         f.V("bss", 0), f.V("token", 1), f.V("primary", 3), f.V("rf channel", 4);
         f.V("sco", 5), f.Set("width", WidthFromLegacy(f.U8(6))), f.V("s1", 7), f.V("s2", 8);
         f.V("request type", 9), f.V("max interval", 12, 4), f.V("band", 10), f.V("dbdc", 11);
     },
     [](Fields& f) {
         f.V("bss", 8), f.V("token", 9), f.V("primary", 10), f.V("rf channel", 11);
         // The unified width uses other codes than the legacy one, so both forms pass through a
         // conversion of their own before they can be compared.
         f.V("sco", 12), f.Set("width", WidthFromUni(f.U8(13))), f.V("s1", 14), f.V("s2", 15);
         f.V("request type", 19), f.V("max interval", 20, 4), f.Set("band", BandFromUni(f.U8(24)));
         f.V("dbdc", 25);
         // The second width and segment copies say the same.
         if (f.U8(16) != f.U8(13) || f.U8(17) != f.U8(14) || f.U8(18) != f.U8(15)) {
             f.Set("copies differ", 1);
         }
     }},
    {"channel release", 0x1C, 0, 0x27, 1,
     [](Fields& f) { f.V("bss", 0), f.V("token", 1), f.V("band", 10); },
     [](Fields& f) { f.V("bss", 8), f.V("token", 9), f.Set("band", BandFromUni(f.U8(10))); }},
    {"time stamp", 0xED, 0x3C, 0x1A, 0, [](Fields& f) { f.V("index", 4); },
     [](Fields& f) { f.V("index", 9); }},
    {"target wake time", 0xED, 0x94, 0x14, 0,
     [](Fields& f) { f.B("agreement", 0, 28), f.V("bss", 7); },
     [](Fields& f) { f.B("agreement", 8, 28), f.V("bss", 0); }},
    {"beacon", 0x18, 0, 0x02, 7,
     [](Fields& f) {
         f.Set("kind", BeaconKindFromLegacy(f.U8(0))), f.V("bss", 1), f.V("tim at", 4, 2);
         f.B("frame", 8, f.U16(6));
     },
     [](Fields& f) {
         f.Set("kind", BeaconKindFromUni(f.U8(14))), f.V("bss", 0), f.V("tim at", 18, 2);
         const uint16_t n = f.U16(16);
         // The unified length counts two bytes more than the frame, so 102 stands for 100 bytes.
         // The test keeps a length below 2 from wrapping round to a huge count.
         f.B("frame", 20, n >= 2 ? n - 2 : 0);
     }},
    {"multicast addresses", 0xC1, 0, 0x0A, 0,
     [](Fields& f) {
         // The count is a full 32-bit word; the limit keeps 6 * n small before B checks it against
         // the payload.
         const uint32_t n = std::min<uint32_t>(f.U32(0), 32);
         f.Set("count", n), f.V("kind", 4), f.B("addresses", 8, 6 * n);
     },
     [](Fields& f) {
         // The unified form is not asked for a count here; it follows from the size. With a
         // 12-byte head and 16 bytes per entry, 44 bytes hold two addresses, and an incomplete
         // entry at the end is not counted.
         const size_t n = f.r.size() >= 12 ? (f.r.size() - 12) / 16 : 0;
         f.Set("count", n), f.V("kind", 8);
         std::vector<uint8_t> all;
         for (size_t i = 0; i < n; ++i) {
             const size_t at = 12 + 16 * i;
             // Each entry must repeat the kind from byte 8, carry its own position and have a 1
             // after it.
             if (f.U8(at + 5) != f.U8(8) || f.U8(at + 6) != i || f.U8(at + 7) != 1) {
                 // Counted from 1, so that a fault in the first entry is not reported as 0. Later
                 // faults overwrite earlier ones.
                 f.Set("entry fields differ", i + 1);
             }
             for (size_t b = 0; b < 6; ++b) all.push_back(f.U8(at + 8 + b));
         }
         // The addresses are packed without the entry heads, which gives the same bytes as the
         // legacy list.
         f.out.blobs["addresses"] = all;
     }},
    {"station statistics", 0x85, 0, 0x23, 2,
     [](Fields& f) { f.V("b2", 2), f.V("b3", 3), f.V("requester", 10); },
     [](Fields& f) { f.V("b2", 9), f.V("b3", 10), f.V("requester", 11); }},
    {"link quality", 0x81, 0, 0x23, 1, [](Fields&) {}, [](Fields&) {}},
    {"capability query", 0x8A, 0, 0x0E, 3, [](Fields&) {}, [](Fields&) {}},
    {"host interface control", 0xF6, 0, 0x07, 0,
     [](Fields& f) { f.V("bss", 0), f.V("state", 3); },
     [](Fields& f) { f.V("bss", 0), f.V("state", 8); }},
    {"chip configuration", 0xCA, 0, 0x0E, 2,
     [](Fields& f) {
         f.V("w0", 0, 2), f.V("b2", 2), f.V("b3", 3), f.V("length", 4, 2);
         f.B("text", 8, std::min<size_t>(f.U16(4), 320));
     },
     [](Fields& f) {
         f.V("w0", 8, 2), f.V("b2", 10), f.V("b3", 11), f.V("length", 12, 2);
         f.B("text", 16, std::min<size_t>(f.U16(12), 320));
     }},
    {"firmware basic configuration", 0x02, 0, 0x0B, 3,
     [](Fields& f) { f.V("b1", 1), f.V("w4", 4, 2), f.V("w6", 6, 2); },
     [](Fields& f) { f.V("b1", 12), f.V("w4", 8, 2), f.V("w6", 10, 2); }},
    {"efuse read", 0xED, 0x01, 0x2D, 1,
     [](Fields& f) { f.V("address", 0, 4), f.V("d4", 4, 4), f.B("data", 8, 16); },
     [](Fields& f) { f.V("address", 8, 4), f.V("d4", 12, 4), f.B("data", 16, 16); }},
    {"efuse free blocks", 0xED, 0x4F, 0x2D, 3, [](Fields& f) { f.B("request", 0, 4); },
     [](Fields& f) { f.B("request", 8, 4); }},
    {"WMM parameters", 0x1D, 0, 0x04, 0,
     [](Fields& f) {
         f.V("bss", 40);
         // The legacy form has four ten-byte blocks in fixed order, with the BSS index behind them
         // at 40.
         for (size_t ac = 0; ac < 4; ++ac) {
             const std::string p = "ac" + std::to_string(ac);
             f.out.values[p + " cwmin"] = f.U8(10 * ac);
             f.out.values[p + " cwmax"] = f.U8(10 * ac + 2);
             f.out.values[p + " txop"] = f.U16(10 * ac + 4);
             f.out.values[p + " aifsn"] = f.U8(10 * ac + 6);
         }
     },
     [](Fields& f) {
         f.V("bss", 0);
         for (size_t ac = 0; ac < 4; ++ac) {
             const size_t at = 4 + 12 * ac;
             // A unified entry names its own access category, so the fields land under the right
             // name whatever the order of the entries. An entry that occurs twice overwrites the
             // earlier one.
             const std::string p = "ac" + std::to_string(f.U8(at + 4));
             f.out.values[p + " cwmin"] = f.U8(at + 6);
             f.out.values[p + " cwmax"] = f.U8(at + 7);
             f.out.values[p + " txop"] = f.U16(at + 8);
             f.out.values[p + " aifsn"] = f.U8(at + 10);
             // The expected value leaves no field, because the legacy form has nothing to compare
             // it with.
             if (f.U8(at + 5) != 0x0F) f.Set("valid bits", f.U8(at + 5));
         }
     }},
    {"MU EDCA", 0xB0, 0, 0x43, 0,
     [](Fields& f) {
         f.V("b4", 4), f.V("b5", 5), f.V("b6", 6);
         // The five bytes of a category are kept as one string; the blocks lie eight bytes apart,
         // so three bytes of each are not reported.
         for (size_t ac = 0; ac < 4; ++ac) f.B(("ac" + std::to_string(ac)).c_str(), 8 + 8 * ac, 5);
     },
     [](Fields& f) {
         f.V("b4", 8), f.V("b5", 9), f.V("b6", 10);
         for (size_t ac = 0; ac < 4; ++ac) f.B(("ac" + std::to_string(ac)).c_str(), 12 + 8 * ac, 5);
     }},
    {"spatial reuse parameters", 0xB1, 0, 0x25, 0x87,
     [](Fields& f) {
         f.V("b0", 0), f.V("w2", 2, 2), f.B("b4", 4, 5);
         f.V("d12", 12, 4), f.V("d16", 16, 4), f.V("d20", 20, 4), f.V("d24", 24, 4);
     },
     [](Fields& f) {
         f.V("b0", 8), f.V("w2", 10, 2), f.B("b4", 12, 5);
         f.V("d12", 20, 4), f.V("d16", 24, 4), f.V("d20", 28, 4), f.V("d24", 32, 4);
     }},
    {"spatial reuse switch", 0xED, 0xA8, 0x25, 0xCA,
     [](Fields& f) { f.V("bss", 2), f.V("enable", 8); },
     [](Fields& f) { f.V("bss", 0), f.V("enable", 8); }},
    {"monitor", 0xFC, 0, 0x24, 0,
     [](Fields& f) {
         f.V("enable", 0), f.V("band", 1), f.V("channel", 2), f.V("sco", 3), f.V("width", 4);
         f.V("centre1", 5), f.V("centre2", 6), f.V("bss", 7), f.V("w8", 8, 2), f.V("b10", 10);
     },
     [](Fields& f) {
         f.V("enable", 8), f.V("band", 18), f.V("channel", 20), f.V("sco", 21), f.V("width", 19);
         f.V("centre1", 22), f.V("centre2", 23), f.V("bss", 0), f.V("w8", 16, 2), f.V("b10", 24);
     }},
    {"in-chip sniffer", 0x93, 0, 0x49, 0,
     [](Fields& f) { f.V("b1", 1), f.V("b4", 4), f.V("b5", 5), f.V("b6", 6), f.B("filter", 8, 14); },
     [](Fields& f) {
         f.V("b1", 9), f.V("b4", 12), f.V("b5", 13), f.V("b6", 14), f.B("filter", 16, 14);
     }},
    {"channel state capture", 0x4C, 0, 0x4A, -1,
     [](Fields& f) {
         f.V("band", 0), f.V("operation", 1);
         // Only operation 2 has parameters, and only its variant 3 has a second one. The bytes are
         // left out in other cases, so leftovers in unused places cause no difference.
         if (f.U8(1) == 2) f.V("what", 2), f.V("v1", 3);
         if (f.U8(1) == 2 && f.U8(2) == 3) f.V("v2", 4);
     },
     [](Fields& f) {
         const uint16_t tag = f.U16(4);
         // In the unified form the tag itself stands for the operation: 0 and 1 pass unchanged,
         // while the higher tags are all operation 2, split again by the next line into 3 for tag
         // 2 and 5 for the others.
         f.V("band", 0), f.Set("operation", tag < 2 ? tag : 2);
         if (tag >= 2) f.Set("what", tag == 2 ? 3 : 5), f.V("v1", 8);
         if (tag == 2) f.V("v2", 9);
     }},
    {"key", 0x07, 0, 0x03, 0x27,
     [](Fields& f) {
         f.V("add", 0), f.V("kind1", 1), f.V("kind2", 2), f.V("b3", 3), f.B("peer", 4, 6);
         f.V("bss", 10), f.V("cipher", 11), f.V("index", 12), f.V("length", 13), f.V("wlan", 14);
         f.V("b15", 15), f.B("key", 16, 32), f.B("mic", 48, 16);
     },
     [](Fields& f) {
         // The same record as in the legacy form, moved by 12 bytes: the key goes from 16 to 28
         // and the mic from 48 to 60.
         f.V("add", 12), f.V("kind1", 13), f.V("kind2", 14), f.V("b3", 15), f.B("peer", 16, 6);
         f.V("bss", 22), f.V("cipher", 23), f.V("index", 24), f.V("length", 25), f.V("wlan", 26);
         f.V("b15", 27), f.B("key", 28, 32), f.B("mic", 60, 16);
         // The head in front of the element repeats the BSS and the WLAN index of the record; an
         // extra field shows if they differ.
         if (f.U8(0) != f.U8(22) || f.U8(1) != f.U8(26)) f.Set("fixed part differs", 1);
     }},
    {"default key", 0x08, 0, 0x03, 0x18,
     [](Fields& f) { f.V("bss", 0), f.V("index", 1), f.V("wlan", 2), f.V("b3", 3); },
     [](Fields& f) { f.V("bss", 0), f.V("index", 12), f.V("wlan", 1), f.V("b3", 13); }},
    {"regulatory domain", 0x0F, 0, 0x15, 2,
     [](Fields& f) {
         f.V("country", 0, 4), f.V("b4", 4), f.V("b5", 5), f.V("b6", 6);
         f.V("n24", 8), f.V("n5", 9), f.V("n6", 10);
         // The three counts share one list with eight bytes per channel: 11, 8 and 0 channels make
         // 19 * 8 = 152 bytes. If the payload is too short for them, B makes the decode fail.
         f.B("channels", 12, 8 * (size_t{f.U8(8)} + f.U8(9) + f.U8(10)));
     },
     [](Fields& f) {
         f.V("country", 0, 4), f.V("b4", 4), f.V("b5", 5), f.V("b6", 6);
         f.V("n24", 12), f.V("n5", 13), f.V("n6", 14);
         f.B("channels", 16, 8 * (size_t{f.U8(12)} + f.U8(13) + f.U8(14)));
     }},
    {"factory calibration", 0xED, 190, 0x7C, 0,
     [](Fields& f) {
         f.V("sub", 0), f.V("type", 1), f.V("key", 4, 4);
         // A payload shorter than the eight-byte head makes this subtraction wrap; B then sees a
         // count larger than the payload and fails the decode.
         if (f.U8(0) != 0) f.B("record", 8, f.r.size() - 8);
     },
     [](Fields& f) {
         f.V("sub", 8), f.V("type", 9), f.V("key", 12, 4);
         if (f.U8(8) != 0) f.B("record", 16, f.r.size() - 16);
     }},
    // Network activation goes out unified as two commands: the device
    // (0x01) and its BSS (0x02, 36 or 56 bytes); each carries a part.
    {"network activation", 0x11, 0, 0x01, 0, LegacyActivation,
     [](Fields& f) { f.V("own mac", 0), f.V("active", 8), f.V("b11", 9), f.B("address", 10, 6); }},
    {"network activation", 0x11, 0, 0x02, 0, LegacyActivation,
     [](Fields& f) {
         // This half carries the BSS and WLAN index, and the address is only in the device command
         // before it. A legacy command has to be compared with both halves together.
         f.V("bss", 0), f.V("active", 8), f.V("own mac", 9), f.V("wlan", 24, 2);
         f.V("b11", 35);
     },
     36, 56},
    {"radio link", 0x19, 0, 0x02, 2,
     [](Fields& f) { f.V("bss", 0), LegacyRlm(f, 0); },
     [](Fields& f) {
         f.V("bss", 0);
         EachTlv(f, 4, [&](uint16_t tag, size_t t) { UniRlm(f, tag, t); });
     },
     48, 48},
    {"BSS information", 0x12, 0, 0x02, -1, LegacyBssInfo, UniBssInfo, 57},
    {"station record", 0x13, 0, 0x03, 0, LegacyStaRec, UniStaRec},
    {"station record removal", 0x14, 0, 0x03, 0x25,
     [](Fields& f) {
         f.V("kind", 0), f.V("bss", 2);
         // Kinds 0 and 2 are the ones that name a single record. The legacy index and the unified
         // one are stored under different names, so they are not taken for the same number.
         if (f.U8(0) == 0 || f.U8(0) == 2) f.V("starec", 1);
     },
     [](Fields& f) {
         f.V("kind", 12), f.V("bss", 0);
         if (f.U8(12) == 0 || f.U8(12) == 2) f.V("wlan", 1);
     }},
    {"beamforming 0", 0xED, 0x1E, 0x33, 0, [](Fields& f) { f.V("b1", 1); },
     [](Fields& f) { f.V("b1", 8); }},
    {"beamforming 1", 0xED, 0x1E, 0x33, 1,
     [](Fields& f) {
         f.V("b1", 1), f.V("b2", 2), f.V("b4", 4), f.V("b5", 5), f.V("b6", 6), f.V("b7", 7);
         f.V("d8", 8, 4);
     },
     [](Fields& f) {
         // Values that are single bytes in the legacy form take two bytes here, which the stored
         // numbers no longer show.
         f.V("b1", 8), f.V("b2", 9), f.V("b4", 12, 2), f.V("b5", 14, 2), f.V("b6", 16, 2);
         f.V("b7", 18, 2), f.V("d8", 20, 4);
     }},
    {"beamforming 2", 0xED, 0x1E, 0x33, 2,
     [](Fields& f) { f.V("b1", 1), f.V("b2", 2), f.V("b3", 3), f.V("b4", 4), f.V("b5", 5); },
     [](Fields& f) {
         f.V("b1", 8, 2), f.V("b2", 10), f.V("b3", 11), f.V("b4", 12), f.V("b5", 13);
     }},
    {"beamforming 3", 0xED, 0x1E, 0x33, 3, [](Fields& f) { f.V("b1", 1), f.V("b2", 2); },
     [](Fields& f) { f.V("b1", 10), f.V("b2", 8, 2); }},
    {"beamforming 4", 0xED, 0x1E, 0x33, 4,
     [](Fields& f) { f.V("b1", 1), f.V("b2", 2), f.V("b3", 3); },
     [](Fields& f) { f.V("b1", 8), f.V("b2", 9), f.V("b3", 10); }},
    {"beamforming 5", 0xED, 0x1E, 0x33, 5,
     [](Fields& f) { f.V("b1", 1), f.V("b2", 2), f.V("b3", 3); },
     [](Fields& f) { f.V("b1", 8), f.V("b2", 9), f.V("b3", 10); }},
    {"beamforming 6", 0xED, 0x1E, 0x33, 6,
     [](Fields& f) { f.V("b1", 1), f.V("b2", 2), f.V("b3", 3), f.B("profile", 4, 56); },
     [](Fields& f) {
         f.V("b1", 8), f.V("b2", 9), f.V("b3", 10);
         std::vector<uint8_t> all;
         // Two runs of 28 bytes, 16 to 43 and 44 to 71, make up the same 56 bytes that the legacy
         // form holds from byte 4 on.
         for (size_t i = 0; i < 28; ++i) all.push_back(f.U8(16 + i));
         for (size_t i = 0; i < 28; ++i) all.push_back(f.U8(44 + i));
         f.out.blobs["profile"] = all;
     }},
    {"beamforming 7", 0xED, 0x1E, 0x33, 7,
     [](Fields& f) { f.V("b1", 1), f.V("b2", 2), f.V("w6", 6, 2), f.V("b3", 3); },
     [](Fields& f) { f.V("b1", 8), f.V("b2", 9), f.V("w6", 10, 2), f.V("b3", 12); }},
};

}  // namespace

// Returns nothing for a framing that is neither legacy nor unified, for a command without a row,
// and for a payload too short for its decoder.
std::optional<CommandFields> DecodeCommandFields(const Command& c) {
    const bool unified = c.framing == Framing::Unified;
    if (!unified && c.framing != Framing::Legacy) return std::nullopt;
    const int tag = unified ? FirstTlvTag(c) : -1;
    for (const Row& row : kRows) {
        if (unified) {
            // A negative uniTag skips the tag comparison, so that the id and the payload bounds
            // alone decide.
            if (row.uniId != c.id || (row.uniTag >= 0 && row.uniTag != tag)) continue;
            if (c.payload.size() < row.uniMinPayload || c.payload.size() > row.uniMaxPayload) {
                continue;
            }
        } else if (row.legacyId != c.id || (c.id == 0xED && row.legacyExt != c.extendedId)) {
            continue;
        } else if (row.uniTag >= 0 && c.id == 0x1C) {
            // The two channel-privilege forms: byte 2 is 1 for a release.
            if ((c.payload.size() > 2 && c.payload[2] == 1) != (row.uniTag == 1)) continue;
        } else if (c.id == 0xED && (c.extendedId == 0x81 || c.extendedId == 0x1E) &&
                   !c.payload.empty() && c.payload[0] != row.uniTag) {
            // These two extended ids carry their action in byte 0, which has to equal the row's
            // tag. An empty payload passes this test, but the first row's decoder then reads past
            // the end and the result is dropped.
            continue;
        }
        CommandFields out;
        out.kind = row.kind;
        // The helper holds a reference to out, so the decoder writes straight into the result; out
        // must therefore be declared first.
        Fields f{ByteReader(c.payload), out, c.payload};
        (unified ? row.unified : row.legacy)(f);
        // A failed decode ends the search. The rows after the first match are not tried, so a
        // short command never turns up under another name.
        if (!f.r.ok()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace sim::fw
