/*
 * Turns a country into a plan of subbands and then into the channel list that the rest of the
 * driver reads. DomainGetDomainInfo clears the plan, fills the 2.4 and 5 GHz slots from the front,
 * adds 5.9 GHz if configured, appends 6 GHz and finally flattens the slots into channels. The
 * steps rely on that order and on packed slots, since the first slot with Band 0 counts as the
 * end. The built-in tables are parsed from text once and must stay in place, because the plan
 * points into them. The channel list is shared and has its own spin lock.
 */
#include "driver/Common/rlm/rlm_domain.h"

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"

namespace {

// NDIS puts the major version in the high word and the minor in the low one: 0x55 is 85, so this
// is 6.85.
constexpr uint32_t kNdis685 = 0x00060055;
// A zero-initialised slot has this band, so slots that a table does not fill count as empty.
constexpr uint8_t kBandNone = 0;

// ---------------------------------------------------------------- country lists

// Country tables are written as space-separated two-letter codes and turned
// into code words once.
std::vector<uint16_t> Codes(std::string_view text) {
    // Spaces are skipped wherever they stand, so joined lists parse too. The first letter goes
    // into the high byte: "US" becomes 0x5553.
    std::vector<uint16_t> out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(DomainCountryCode(text[i], text[i + 1]));
        i += 2;
    }
    return out;
}

// The last channel is first + step * (count - 1): 149 with count 5 and step 4 runs to 165.
constexpr DomainSubband Sb(uint8_t opClass, uint8_t band, uint8_t step, uint8_t first,
                           uint8_t count, uint16_t flags) {
    return DomainSubband{opClass, band, step, first, count, 0, flags};
}

// Slots of the US/CA groups.
constexpr std::array<DomainSubband, DOMAIN_SUBBAND_SLOTS> kUsCaSlots = {
    Sb(81, 1, 1, 1, 11, 0),           Sb(81, 1, 1, 12, 2, CHANNEL_FLAG_PASSIVE),
    Sb(115, 2, 4, 36, 4, 0),          Sb(118, 2, 4, 52, 4, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 100, 5, CHANNEL_FLAG_RADAR), Sb(121, 2, 4, 120, 3, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 132, 4, CHANNEL_FLAG_RADAR), Sb(125, 2, 4, 149, 5, 0),
};
// Japan: W52, W53 and W56 up to channel 140 (5470-5710 MHz).
constexpr std::array<DomainSubband, DOMAIN_SUBBAND_SLOTS> kJpSlots = {
    Sb(81, 1, 1, 1, 13, 0),
    Sb(81, 1, 1, 14, 1, CHANNEL_FLAG_PASSIVE),
    Sb(115, 2, 4, 36, 4, 0),
    Sb(118, 2, 4, 52, 4, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 100, 11, CHANNEL_FLAG_RADAR),
};
// Channels 100 to 128 are cut into small slots so that the override rows of this group can open
// single pieces of them.
constexpr std::array<DomainSubband, DOMAIN_SUBBAND_SLOTS> kMaSlots = {
    Sb(81, 1, 1, 1, 13, 0),
    Sb(115, 2, 4, 36, 4, 0),
    Sb(118, 2, 4, 52, 4, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 100, 1, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 104, 2, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 112, 1, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 116, 2, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 124, 2, CHANNEL_FLAG_RADAR),
};
// Every channel once, with its marks. 120 and 124-128 (5590-5650 MHz, the
// weather-radar part some regulators leave out) and 144 (5710-5730 MHz,
// usable only where 5725-5850 MHz follows 5470-5725 MHz) have slots of
// their own.
constexpr std::array<DomainSubband, DOMAIN_SUBBAND_SLOTS> kCommonSlots = {
    Sb(81, 1, 1, 1, 13, 0),
    Sb(115, 2, 4, 36, 4, 0),
    Sb(118, 2, 4, 52, 4, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 100, 5, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 120, 1, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 124, 2, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 132, 3, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 144, 1, CHANNEL_FLAG_RADAR),
    Sb(125, 2, 4, 149, 4, 0),
    Sb(125, 2, 4, 165, 1, 0),
};
// Serves countries that no list names. Only channels 1 to 11 carry no mark; the others are passive
// or radar channels.
constexpr std::array<DomainSubband, DOMAIN_SUBBAND_SLOTS> kWorldSlots = {
    Sb(81, 1, 1, 1, 11, 0),
    Sb(81, 1, 1, 12, 3, CHANNEL_FLAG_PASSIVE),
    Sb(115, 2, 4, 36, 4, CHANNEL_FLAG_PASSIVE),
    Sb(118, 2, 4, 52, 4, CHANNEL_FLAG_RADAR),
    Sb(121, 2, 4, 100, 12, CHANNEL_FLAG_RADAR),
    Sb(125, 2, 4, 149, 5, CHANNEL_FLAG_PASSIVE),
};

// Per-country rows of the common group, by the slots they enable. A row
// never holds a channel outside its regulator's bands: 144 only with
// 149-165, and the countries under the European rules (5150-5350 and
// 5470-5725 MHz) without 144 and 149-165.
struct SlotPattern {
    // 0x07F opens slots 0 to 6 of kCommonSlots: 1-13, 36-64 and 100-140. 0x3CF leaves out slots 4
    // and 5, which are channels 120 to 128. Renumbering the slots would change the meaning of each
    // pattern.
    uint16_t Slots;  // bit n: slot n
    std::string_view Countries;
};
constexpr SlotPattern kCommonPatterns[] = {
    {0x07F,
     "AD AT BE BG CY CZ DK EE FI FR DE GR HU IS IE IT LV LI LT LU MT MC NL NO PL PT SK SE ES SI CH "
     "HR RO GB SM VA GI FO JE SJ ME BA XK TR MK GE GF GP MQ RE YT BL MF FX"},
    {0x3FF,
     "BV BI KE ZA TG ZM ZW AO BW CV GH LS LR MZ NA RW SO TZ UG IO BN HK LA MN PH IN SG LK TH AG AW "
     "BB BZ VG KY CR CW DM DO SV FK GL GD GT JM BQ SX GS TT AM BY KZ RU UA YU AF BH IR JO KW LB OM "
     "PS QA SA SY AE IL PK CL CO EC PY SR FJ TF FQ KI NR NC PG PN SH WS SB TO VU"},
    {0x3FF, "TW KR MO KH VN AI BS BM CU HN NI PA PR VI HT NU MX GY PE AS AQ FM GU MH MP UM WF"},
    {0x07F,
     "BF CM CF TD KM CG DJ SZ ET GA GN MG ML MR MU NE GQ SN SL TN EH GM GW MW ST SC ER LY SS BD BT "
     "MS AZ KG MD TJ TM AL RS YE TL PF TV"},
    {0x3CF, "AU NZ CC HM NF CX CK TK"},
    {0x307, "CN SD MV EG UY VE"},
    {0x007, "KP PW"},
    {0x3CF, "AR BR"},
    {0x03F, "DZ"},
    {0x04F, "BJ"},
    {0x003, "CI"},
    {0x305, "NG"},
    {0x107, "ID"},
    {0x3F9, "MM"},
    {0x13F, "NP"},
    {0x33F, "MY"},
    {0x301, "TC"},
    {0x303, "IQ"},
    {0x105, "BO"},
};

DomainCountryOverride Row(char a, char b, uint16_t slots) {
    DomainCountryOverride row{};
    row.CountryCode = DomainCountryCode(a, b);
    // Spreads the pattern into one flag per slot, with bit 0 for slot 0.
    for (uint32_t i = 0; i < DOMAIN_SUBBAND_SLOTS; ++i) row.SlotEnabled[i] = (slots >> i) & 1;
    return row;
}

// Owns the storage of one group; the DomainGroup made by View only borrows it.
struct Group {
    std::vector<uint16_t> Countries;
    std::vector<DomainCountryOverride> Overrides;
    std::array<DomainSubband, DOMAIN_SUBBAND_SLOTS> Slots{};
    // The result points into this group's vectors, so it holds only while they live and do not
    // grow. The slots themselves are copied.
    DomainGroup View() const {
        DomainGroup g{};
        g.CountryList = Countries.data();
        g.CountryCount = static_cast<uint32_t>(Countries.size());
        g.OverrideCount = static_cast<uint32_t>(Overrides.size());
        // No overrides means a null pointer with a count of 0; the lookup in
        // DomainGetDomainInfo2g5g tests for both.
        g.Overrides = Overrides.empty() ? nullptr : Overrides.data();
        for (uint32_t i = 0; i < DOMAIN_SUBBAND_SLOTS; ++i) g.Subbands[i] = Slots[i];
        return g;
    }
};

struct Tables {
    // The position has a meaning: the first two groups both list US and CA, and a plain search
    // finds only the first; the second is reached through the platform's flag, and the last is the
    // fallback for unlisted countries.
    std::vector<Group> Groups2g5g;  // search order
    std::vector<DomainGroup> Views2g5g;

    // 6 GHz: four groups per chip, plus the fallback pair.
    std::vector<Group> Osprey6g, Heron6g, HeronVariant6g, Wren6g, Fallback6g;
    // Each views vector runs parallel to the groups of the same name and borrows their storage.
    std::vector<DomainGroup> Osprey6gViews, Heron6gViews, HeronVariant6gViews, Wren6gViews,
        Fallback6gViews;

    // Has no country list; only its first slot is used, when Country59GEn is 2.
    Group Forced59g;
};

// One subband from channel 1 in steps of 4: a count of 24 ends at channel 93, a count of 59 at
// 233.
Group SixGhzGroup(std::string_view countries, uint8_t count) {
    Group g;
    g.Countries = Codes(countries);
    g.Slots[0] = Sb(131, RLM_BAND_6G, 4, 1, count, 0);
    return g;
}

constexpr std::string_view kEu33 =
    "AD AT BE BG CY CZ DK EE FI FR DE GR HU IS IE IT LV LI LT LU MT NL NO PL PT SK SE ES SI CH HR RO "
    "MC";
// 6 GHz lists: A (5925-7125 MHz) and B (5925-6425 MHz). The European
// regulators (CEPT, and the French overseas departments under the EU's
// rules) open only the lower band: their countries are on list B.
constexpr std::string_view kListA =
    "AS AI BT CO TL SV GU GT KI MO MH FM NR NU MP PW TV VI BV UM MS";
// Being listed is not enough: MX stands here, yet DomainGetBios6gSupport refuses it when the
// platform gave no valid table.
constexpr std::string_view kListB =
    "IO CX CC CK FK FO TF VA HK JE MV YT NC NF PN RE SM ST PM TR WF EH MF CL MX BL SH GS SJ KE FQ "
    "FX "
    "HM KZ MU NA PS BQ SC LK PF ZM AL BA ME MK GE GF GP MQ";
constexpr std::string_view kHeron1 =
    "US CA BR KR AG BB BM VG FJ GH MN PE SA KN SX SR AM AZ BS KY TD CR GQ GW HN KG MG TJ UZ CD LA DO "
    "AW JM GD AR";
// Differs from kHeron1 in one country: GY takes the place of LA. Neither is on another list of its
// chip, so LA has no 6 GHz group on the variant and GY has none on the plain Heron.
constexpr std::string_view kHeronVariant1 =
    "US CA BR KR AG BB BM VG FJ GH MN PE SA KN SX SR AM AZ BS KY TD CR GQ GW HN KG MG TJ UZ CD GY DO "
    "AW JM GD AR";
constexpr std::string_view kHeron2Head =
    "GB MY DZ BI DJ ML MA CG TG AE ZW AU GN NZ JP JO KW IL QA BH MD TH SG BJ TW YE TT RS KM BW TZ SL "
    "HT OM PH ZA ";
// JO, IL and QA from kHeron2Head are absent here and on the variant's other lists, so they get no
// 6 GHz group on the variant.
constexpr std::string_view kHeronVariant2Head =
    "GB MY DZ BI DJ ML MA CG TG AE ZW AU GN NZ JP KW BH MD TH SG BJ TW YE TT RS KM BW TZ SL HT OM PH "
    "ZA ";
constexpr std::string_view kWren1 =
    "US CA KR BR GH SA TD CD CR GQ MG UZ AG BM VG PE SX AM BS GW HN KG FJ AZ GD TJ MN KN KY SR LA DO "
    "GY AW JM";
constexpr std::string_view kWren2Head =
    "GB JO MY AE AU MA QA MD NZ JP DZ BI GN BJ ML DJ CG TG KW BH IL ZW TH SG TW TT RS KM BW TZ SL HT "
    "OM PH ZA ";

// Has to be given the vector that stays in Tables, not a temporary one, since the views point into
// its groups.
std::vector<DomainGroup> Views(const std::vector<Group>& groups) {
    std::vector<DomainGroup> out;
    for (const auto& g : groups) out.push_back(g.View());
    return out;
}

// Built on the first call and returned by reference afterwards, so pointers into it remain good
// between calls.
const Tables& BuiltIn() {
    static const Tables tables = [] {
        Tables t;
        Group g1;
        g1.Countries = Codes("US CA");
        // US has no row in this group and therefore takes the slots whole, with channels 12 and 13
        // passive.
        g1.Overrides = {Row('C', 'A', 0x1BF)};
        g1.Slots = kUsCaSlots;
        Group g2;
        g2.Countries = Codes("US CA");
        // 0x0FD closes slot 1, channels 12 and 13, for US; 0x0DD also closes slot 5, channels 120
        // to 128, for CA.
        g2.Overrides = {Row('U', 'S', 0x0FD), Row('C', 'A', 0x0DD)};
        g2.Slots = kUsCaSlots;
        Group g3;
        g3.Countries = Codes("JP");
        g3.Slots = kJpSlots;
        Group g4;
        g4.Countries = Codes("MA UZ EH");
        // 0x017 opens slots 0, 1, 2 and 4: channels 1-13, 36-64 and 104-108. 0x057 adds slot 6,
        // channels 116 and 120.
        g4.Overrides = {Row('M', 'A', 0x017), Row('E', 'H', 0x017), Row('U', 'Z', 0x057)};
        g4.Slots = kMaSlots;
        Group g5;
        for (const auto& p : kCommonPatterns) {
            // Each country gets a list entry and an override row together, so a country found in
            // this group also finds its row.
            for (uint16_t code : Codes(p.Countries)) {
                g5.Countries.push_back(code);
                g5.Overrides.push_back(Row(static_cast<char>(code >> 8),
                                           static_cast<char>(code & 0xFF), p.Slots));
            }
        }
        g5.Slots = kCommonSlots;
        Group g6;
        // Lists just the world code itself; other countries land here because the group comes
        // last.
        g6.Countries = {kDomainWorldCode};
        g6.Slots = kWorldSlots;
        t.Groups2g5g = {g1, g2, g3, g4, g5, g6};
        // Made after the assignment above, because that copies g1 to g6: views of the locals would
        // point into vectors that are freed on return.
        t.Views2g5g = Views(t.Groups2g5g);

        const std::string eu(kEu33);
        t.Osprey6g = {SixGhzGroup("US CA KR BR BS KG TJ UZ", 59), SixGhzGroup("GB " + eu, 24),
                      SixGhzGroup(kListA, 59), SixGhzGroup(kListB, 24)};
        t.Heron6g = {SixGhzGroup(kHeron1, 59), SixGhzGroup(std::string(kHeron2Head) + eu, 24),
                     SixGhzGroup(kListA, 59), SixGhzGroup(kListB, 24)};
        t.HeronVariant6g = {SixGhzGroup(kHeronVariant1, 59),
                            SixGhzGroup(std::string(kHeronVariant2Head) + eu, 24),
                            SixGhzGroup(kListA, 59), SixGhzGroup(kListB, 24)};
        t.Wren6g = {SixGhzGroup(kWren1, 59), SixGhzGroup(std::string(kWren2Head) + eu, 24),
                    SixGhzGroup(kListA, 59), SixGhzGroup(kListB, 24)};
        // Taiwan opens 5925-6425 MHz only.
        t.Fallback6g = {SixGhzGroup("US KR", 59), SixGhzGroup("JP TW", 24)};
        t.Osprey6gViews = Views(t.Osprey6g);
        t.Heron6gViews = Views(t.Heron6g);
        t.HeronVariant6gViews = Views(t.HeronVariant6g);
        t.Wren6gViews = Views(t.Wren6g);
        t.Fallback6gViews = Views(t.Fallback6g);

        // The forced 5.9 GHz plan: U-NII-4, channels 169 to 177.
        t.Forced59g.Slots[0] = Sb(125, RLM_BAND_5G, 4, 169, 3, 0);
        // Returning the local moves the vectors or builds them in place; either way their buffers
        // stay where the views point. A copy would leave the views behind.
        return t;
    }();
    return tables;
}

bool Lists(const DomainGroup& g, uint16_t code) {
    if (g.CountryList == nullptr) return false;
    for (uint32_t i = 0; i < g.CountryCount; ++i) {
        if (g.CountryList[i] == code) return true;
    }
    return false;
}

// Counts up to the first empty slot, so a gap would hide whatever stands after it.
uint32_t LeadingOccupied(const DomainSubband* slots) {
    uint32_t n = 0;
    while (n < DOMAIN_SUBBAND_SLOTS && slots[n].Band != kBandNone) ++n;
    return n;
}

// Single-country bits of the platform bitmap, from bit 2 on.
constexpr std::string_view kBitmapSingles =
    "AR AU AZ BY BO BR CA CL CN ID JP MY MX ME MA NZ NG PH RU RS SG KR TW TH UA GB US VN KH PY";
// These countries share bit 1 of the bitmap, so the platform can open or close them only together.
constexpr std::string_view kBitmapGroup =
    "AT BE BG CY CZ DK EE FI FR DE GR HU IS IE IT LV LI LT LU MT NL NO PL PT RO SK SI ES SE CH HR AD "
    "MC";

// Bits count from the top of each byte: bit 0 is 0x80 of byte 0, and bit 28 is 0x08 of byte 3.
uint8_t BitmapBit(const uint8_t* bitmap, uint32_t bit) {
    return static_cast<uint8_t>((bitmap[bit / 8] >> (7 - bit % 8)) & 1);
}

bool Is6gChip(uint16_t id) {
    return id == 0x3A41 || id == 0x3A51 || id == 0x3A42 || id == 0x3A52 || id == 0x3A43;
}

}  // namespace

// Changes only the stored letters; the plan and the channel list follow when DomainGetDomainInfo
// runs next.
void rlmDomainSetCountry(AdapterContext* adapter, char first, char second) {
    if (adapter == nullptr) return;
    adapter->CountryCode[0] = first;
    adapter->CountryCode[1] = second;
    // The operating country the configuration and the Bluetooth side read
    // holds the same letters, first letter in the low byte.
    adapter->Defaults.CountryCode =
        static_cast<uint16_t>(static_cast<uint8_t>(first) | static_cast<uint8_t>(second) << 8);
}

// Checks the form only: lower case is refused, while "ZZ" passes and later gets the world plan, as
// no list names it.
bool DomainIsCountryLetters(char first, char second) {
    return first >= 'A' && first <= 'Z' && second >= 'A' && second <= 'Z';
}

void rlmDomainInitCountry(AdapterContext* adapter) {
    const uint16_t operating = adapter->Defaults.CountryCode;
    char first = static_cast<char>(operating & 0xFF);
    char second = static_cast<char>(operating >> 8);
    // Read like a configured value, the default would come out as 'S', 'U', which passes the
    // letter test but is on no list.
    if (adapter->CountryConfigured == 0 && operating == kDefaultCountryCode) {
        // The built-in default holds its letters the tables' way round.
        first = 'U';
        second = 'S';
    }
    if (!DomainIsCountryLetters(first, second)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "operating country 0x%04x is no country: world plan",
                 operating);
        first = 'D';
        second = 'F';
    }
    rlmDomainSetCountry(adapter, first, second);
}

void DomainSetPlatformCountry(AdapterContext* adapter, char first, char second) {
    if (!DomainIsCountryLetters(first, second)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "platform country %02x %02x refused",
                 static_cast<uint8_t>(first), static_cast<uint8_t>(second));
        // The country in force stays as it was.
        return;
    }
    rlmDomainSetCountry(adapter, first, second);
}

// Keeps the few fields of the platform's table that the support checks need. They are gathered in
// a local and stored whole, so nothing from an earlier table survives.
void DomainSetPlatformRegulatory(AdapterContext* adapter, std::span<const uint8_t> zqcl,
                                 uint8_t zqclValid, uint8_t zqfgCode0) {
    RlmPlatformRegulatory p{};
    // Bytes past the end read as 0, so a table cut short before its mode byte gives mode 0, which
    // closes the band.
    auto at = [&](size_t i) -> uint8_t { return i < zqcl.size() ? zqcl[i] : 0; };
    if (zqclValid != 0) {
        p.ZqclValid = 1;
        p.Mode6G = at(5);
        for (size_t i = 0; i < 4; ++i) p.Bitmap6G[i] = at(6 + i);
        p.Mode59G = at(12);
        for (size_t i = 0; i < 4; ++i) p.Bitmap59G[i] = at(13 + i);
    }
    p.ZqfgHasZero = zqfgCode0 != 0 ? 1 : 0;
    adapter->PlatformRegulatory = p;
}

uint8_t DomainGetBiosCountrySupport(AdapterContext*, uint16_t countryCode,
                                    const uint8_t* bitmap) {
    if (bitmap == nullptr) return 0;
    static const std::vector<uint16_t> singles = Codes(kBitmapSingles);
    static const std::vector<uint16_t> group = Codes(kBitmapGroup);
    for (size_t i = 0; i < singles.size(); ++i) {
        // The place in kBitmapSingles is the bit number less 2: AR is bit 2, CA bit 8 and US bit
        // 28. The thirty codes reach bit 31, the last of the four bytes; a code inserted midway
        // would shift those behind it.
        if (singles[i] == countryCode) return BitmapBit(bitmap, static_cast<uint32_t>(2 + i));
    }
    for (uint16_t code : group) {
        if (code == countryCode) return BitmapBit(bitmap, 1);
    }
    // A country in neither list shares bit 0 with the other unlisted ones.
    return BitmapBit(bitmap, 0);
}

uint8_t DomainGetBios59gSupport(AdapterContext* adapter, uint16_t countryCode) {
    const RlmPlatformRegulatory& p = adapter->PlatformRegulatory;
    // Without a valid table, or with a mode other than 1, 5.9 GHz stays closed; 6 GHz treats a
    // missing table the other way and opens it for most countries.
    if (p.ZqclValid == 0 || p.Mode59G != 1) return 0;
    return DomainGetBiosCountrySupport(adapter, countryCode, p.Bitmap59G);
}

uint8_t DomainGetBios6gSupport(AdapterContext* adapter, uint16_t countryCode) {
    const RlmPlatformRegulatory& p = adapter->PlatformRegulatory;
    if (p.ZqclValid != 0) {
        // Mode 1 asks the bitmap country by country, mode 2 opens 6 GHz for all, and other modes
        // close it.
        if (p.Mode6G == 1) return DomainGetBiosCountrySupport(adapter, countryCode, p.Bitmap6G);
        return p.Mode6G == 2 ? 1 : 0;
    }
    const bool barred = countryCode == DomainCountryCode('J', 'P') ||
                        countryCode == DomainCountryCode('M', 'X');
    return barred ? 0 : 1;
}

// Picks the first group that lists the country and copies its slots into the plan. It expects a
// plan cleared by DomainGetDomainInfo, because the override branch writes only the slots it
// enables.
void DomainGetDomainInfo2g5g(AdapterContext* adapter, uint16_t countryCode) {
    const Tables& t = BuiltIn();
    DomainGroup& plan = adapter->CurrentDomain;
    // One past the last index stands for "not found" until the world group replaces it.
    size_t chosen = t.Views2g5g.size();
    for (size_t i = 0; i < t.Views2g5g.size(); ++i) {
        const DomainGroup& g = t.Views2g5g[i];
        if (g.CountryCount == 0 || g.CountryList == nullptr) continue;
        if (Lists(g, countryCode)) {
            chosen = i;
            break;
        }
    }
    // The platform's flag moves US and CA from the first group to the second, which has the same
    // slots but narrower rows.
    if (chosen == 0 && adapter->PlatformRegulatory.ZqfgHasZero != 0) chosen = 1;
    if (chosen == t.Views2g5g.size()) chosen = t.Views2g5g.size() - 1;  // the world group
    const DomainGroup& group = t.Views2g5g[chosen];

    const DomainCountryOverride* row = nullptr;
    for (uint32_t i = 0; i < group.OverrideCount && group.Overrides != nullptr; ++i) {
        if (group.Overrides[i].CountryCode == countryCode) {
            row = &group.Overrides[i];
            break;
        }
    }
    if (row != nullptr) {
        plan.CountryList = group.CountryList;
        plan.CountryCount = group.CountryCount;
        plan.OverrideCount = group.OverrideCount;
        plan.Overrides = group.Overrides;
        uint32_t next = 0;
        for (uint32_t i = 0; i < DOMAIN_SUBBAND_SLOTS; ++i) {
            // Enabled slots are packed to the front, because the later steps take the first empty
            // slot as the end. With 0x0FD, slot 1 drops out and channels 36-48 move up to index 1.
            if (row->SlotEnabled[i] != 0) plan.Subbands[next++] = group.Subbands[i];
        }
    } else {
        plan = group;
    }
    // Comes after the group's slots are in place, since the 5.9 GHz subband takes the first free
    // one.
    if (adapter->Registry.Country59GEn != 0) DomainGetDomainInfo59g(adapter, countryCode);
}

namespace {

// The 5.9 GHz subband the country takes on this adapter, or none.
const DomainSubband* Taken59g(AdapterContext* adapter, uint16_t countryCode) {
    const uint8_t mode = adapter->Registry.Country59GEn;
    // Mode 2 asks neither the chip's capability nor the platform's table.
    if (mode == 2) return &BuiltIn().Forced59g.Slots[0];
    if (mode == 1 && adapter->ChipInfo.Band59Cap != 0 &&
        adapter->ChipInfo.Band59Groups != nullptr) {
        for (uint32_t i = 0; i < adapter->ChipInfo.Band59GroupCount; ++i) {
            const DomainGroup& g = adapter->ChipInfo.Band59Groups[i];
            if (!Lists(g, countryCode)) continue;
            // The first group that lists the country decides; a refusal by the platform ends the
            // search.
            return DomainGetBios59gSupport(adapter, countryCode) == 1 ? &g.Subbands[0] : nullptr;
        }
    }
    return nullptr;
}

// The 6 GHz group the country takes on this adapter, or none.
const DomainGroup* Allowed6g(AdapterContext* adapter, uint16_t countryCode) {
    const Tables& t = BuiltIn();
    // With Country6GEn at 0, the fallback pair further down is used without asking for the chip or
    // the platform's table.
    if (adapter->Registry.Country6GEn != 0) {
        const std::vector<DomainGroup>* groups = nullptr;
        switch (adapter->PciDeviceId) {
        case 0x3A41:
        case 0x3A51:
            groups = &t.Osprey6gViews;
            break;
        case 0x3A42:
        case 0x3A52:
            groups = adapter->Heron6gVariant == 1 ? &t.HeronVariant6gViews : &t.Heron6gViews;
            break;
        case 0x3A43:
            groups = &t.Wren6gViews;
            break;
        default:
            return nullptr;
        }
        for (const auto& g : *groups) {
            if (!Lists(g, countryCode)) continue;
            // As with 5.9 GHz, the first listing group settles the matter and a platform refusal
            // is final.
            return DomainGetBios6gSupport(adapter, countryCode) == 1 ? &g : nullptr;
        }
        return nullptr;
    }
    for (const auto& g : t.Fallback6gViews) {
        if (Lists(g, countryCode)) return &g;
    }
    return nullptr;
}

// The count can stand for the range because each built-in 6 GHz list starts at channel 1: the
// 59-channel list contains the 24-channel one.
uint32_t Channels6g(AdapterContext* adapter, uint16_t countryCode) {
    const DomainGroup* g = Allowed6g(adapter, countryCode);
    uint32_t n = 0;
    for (uint32_t i = 0; g != nullptr && i < LeadingOccupied(g->Subbands); ++i) {
        n += g->Subbands[i].ChannelCount;
    }
    return n;
}

}  // namespace

void DomainGetDomainInfo59g(AdapterContext* adapter, uint16_t countryCode) {
    const DomainSubband* taken = Taken59g(adapter, countryCode);
    if (taken == nullptr) return;
    for (auto& slot : adapter->CurrentDomain.Subbands) {
        // Uses the first empty slot, which keeps the plan packed for the 6 GHz step that follows.
        if (slot.Band == kBandNone) {
            slot = *taken;
            return;
        }
    }
    DBGPRINT(DBG_INIT, DBG_LVL_WARN, "5.9 GHz: every plan slot is taken");
}

void DomainGetDomainInfo6g(AdapterContext* adapter, uint16_t countryCode) {
    const DomainGroup* allowed = Allowed6g(adapter, countryCode);
    if (allowed == nullptr) return;
    const uint32_t n = LeadingOccupied(allowed->Subbands);
    const uint32_t u = LeadingOccupied(adapter->CurrentDomain.Subbands);
    // The 6 GHz subbands go in together or not at all. n never exceeds the slot count, so the
    // unsigned subtraction cannot wrap.
    if (DOMAIN_SUBBAND_SLOTS - n < u) return;
    for (uint32_t i = 0; i < n; ++i) adapter->CurrentDomain.Subbands[u + i] = allowed->Subbands[i];
}

// Going from a 24-channel country to a 59-channel one widens, the reverse does not; for 5.9 GHz
// only the step from none to some counts. The same country on both sides gives false.
bool DomainWidensUpperBands(AdapterContext* adapter, uint16_t from, uint16_t to) {
    if (Channels6g(adapter, to) > Channels6g(adapter, from)) return true;
    return Taken59g(adapter, to) != nullptr && Taken59g(adapter, from) == nullptr;
}

bool DomainIs6gUsable(AdapterContext* adapter) {
    if (!Is6gChip(adapter->PciDeviceId)) return false;
    if (adapter->SingleBand != 0) return false;
    if ((adapter->Registry.Config_6G & 1) == 0) return false;
    if (adapter->FwCap6Ghz == 0) return false;
    // Above NDIS 6.85 the Win10dis6G switch has no effect; at 6.85 and below it must be 0.
    return AdapterNdisVersion(adapter) > kNdis685 || adapter->Registry.Win10dis6G == 0;
}

// Flattens the plan into a local list and swaps it in under the spin lock, so readers that take
// the lock see the old list or the new one, never a mixture.
void DomainBuildChannelList(AdapterContext* adapter, PortContext* port) {
    ChannelListEntry list[CHANNEL_LIST_MAX] = {};
    uint32_t count = 0;
    const bool sixGhz = DomainIs6gUsable(adapter);
    bool full = false;
    for (const auto& slot : adapter->CurrentDomain.Subbands) {
        if (slot.Band == kBandNone || slot.Band > 7) continue;
        // The subband stays in the plan; only its channels are left out of the list when the
        // adapter cannot use 6 GHz.
        if (slot.Band == RLM_BAND_6G && !sixGhz) continue;
        for (uint32_t j = 0; j < slot.ChannelCount; ++j) {
            if (count == CHANNEL_LIST_MAX) {
                full = true;
                // Leaves only the inner loop; later slots meet the same test before they write, so
                // the array is not overrun.
                break;
            }
            ChannelListEntry& e = list[count++];
            e.ChannelNum = static_cast<uint8_t>(slot.FirstChannel + j * slot.ChannelStep);
            e.Band = slot.Band;
            e.Flags = slot.ChannelFlags;
        }
    }
    if (full) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "channel list: plan holds more than %u channels",
                 CHANNEL_LIST_MAX);
    }
    NdisAcquireSpinLock(&adapter->ChannelListLock);
    // The 20/40 coexistence marks a link set belong to the link, not to the
    // plan: a country applied while it runs keeps them on the channels
    // still in the list, or its scans would stop reporting what they hear.
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t k = 0; k < std::min<uint32_t>(adapter->ChannelListNum, CHANNEL_LIST_MAX);
             ++k) {
            const ChannelListEntry& old = adapter->ChannelList[k];
            // The band has to match too, as 2.4 GHz and 6 GHz both have a channel 1.
            if (old.Band == list[i].Band && old.ChannelNum == list[i].ChannelNum) {
                list[i].Coexistence2040 = old.Coexistence2040;
                break;
            }
        }
    }
    // Copies the whole array, so entries beyond the new count are zeroed rather than left from a
    // longer list.
    std::memcpy(adapter->ChannelList, list, sizeof(list));
    adapter->ChannelListNum = static_cast<uint8_t>(count);
    NdisReleaseSpinLock(&adapter->ChannelListLock);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "channel list: %u channels (port phy mode %u)", count,
             port != nullptr ? port->PhyMode : 0u);
}

const DomainGroup* DomainGetDomainInfo(AdapterContext* adapter) {
    // Has to come first: the later steps look for empty slots and would otherwise append behind
    // the previous country's plan.
    adapter->CurrentDomain = DomainGroup{};
    const uint16_t code = DomainCountryCode(adapter->CountryCode[0], adapter->CountryCode[1]);
    DomainGetDomainInfo2g5g(adapter, code);
    DomainGetDomainInfo6g(adapter, code);
    adapter->DomainInfo = &adapter->CurrentDomain;
    DomainBuildChannelList(adapter, adapter->Ports[0]);
    // These two run after the channel list has been replaced and its spin lock released.
    MlmeCreateABChannelList(adapter);
    MlmeCreateAllChannelList(adapter);
    // Points at the adapter's own plan, which the next call overwrites.
    return adapter->DomainInfo;
}

uint8_t DomainGetChannelNumByBand(AdapterContext* adapter, uint32_t kind) {
    uint32_t band = 0;
    if (kind == 1) band = RLM_BAND_2G4;
    if (kind == 2) band = RLM_BAND_5G;
    if (kind == 5) band = RLM_BAND_6G;
    // Kinds other than 1, 2 and 5 give 0 without taking the lock.
    if (band == 0) return 0;
    uint8_t n = 0;
    NdisAcquireSpinLock(&adapter->ChannelListLock);
    for (uint32_t i = 0; i < adapter->ChannelListNum && i < CHANNEL_LIST_MAX; ++i) {
        if (adapter->ChannelList[i].Band == band) ++n;
    }
    NdisReleaseSpinLock(&adapter->ChannelListLock);
    return n;
}

// Gives the caller a snapshot to walk without the lock; a short span gets the first entries, and
// the return value says how many.
uint32_t DomainCopyChannelList(AdapterContext* adapter, std::span<ChannelListEntry> out) {
    NdisAcquireSpinLock(&adapter->ChannelListLock);
    uint32_t n = adapter->ChannelListNum;
    if (n > CHANNEL_LIST_MAX) n = CHANNEL_LIST_MAX;
    if (n > out.size()) n = static_cast<uint32_t>(out.size());
    for (uint32_t i = 0; i < n; ++i) out[i] = adapter->ChannelList[i];
    NdisReleaseSpinLock(&adapter->ChannelListLock);
    return n;
}

uint32_t rlmDomainGetChannelNumbers(AdapterContext* adapter, uint8_t* channels,
                                    uint32_t capacity) {
    if (adapter == nullptr || channels == nullptr) return 0;
    ChannelListEntry list[CHANNEL_LIST_MAX];
    const uint32_t n = DomainCopyChannelList(adapter, list);
    uint32_t copied = 0;
    // Only numbers are passed on, so channel 1 of 2.4 GHz and channel 1 of 6 GHz look the same to
    // the caller.
    for (; copied < n && copied < capacity; ++copied) channels[copied] = list[copied].ChannelNum;
    return copied;
}

// Reports the built-in lists of the chip as they stand; neither the platform's table nor
// Country6GEn narrows them.
void DomainGet6gCountryList(AdapterContext* adapter, Domain6gCountryList* reply) {
    if (adapter == nullptr || reply == nullptr) return;
    const Tables& t = BuiltIn();
    const std::vector<Group>* groups = nullptr;
    switch (adapter->PciDeviceId) {
    case 0x3A41:
    case 0x3A51:
        groups = &t.Osprey6g;
        break;
    case 0x3A42:
    case 0x3A52:
        groups = adapter->Heron6gVariant == 1 ? &t.HeronVariant6g : &t.Heron6g;
        break;
    case 0x3A43:
        groups = &t.Wren6g;
        break;
    default:
        return;
    }
    // Category 0 takes the first two groups, the chip's own lists; other values take the last two,
    // kListA and kListB.
    const size_t first = reply->Category == 0 ? 0 : 2;
    for (size_t g = first; g < first + 2 && g < groups->size(); ++g) {
        for (uint16_t code : (*groups)[g].Countries) {
            // Countries are appended at Count, so the caller sets it beforehand; a full reply
            // drops the rest without a sign.
            if (reply->Count >= DOMAIN_6G_COUNTRY_LIST_MAX) return;
            reply->Codes[reply->Count][0] = static_cast<char>(code >> 8);
            reply->Codes[reply->Count][1] = static_cast<char>(code & 0xFF);
            reply->Count++;
        }
    }
}
