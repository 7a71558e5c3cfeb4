/*
 * Supplies helpers for diagnostics: reading a whole file into pool memory, building time-stamped
 * file names, dumping bytes and SSIDs to the trace, and turning numeric codes into names. The
 * decoders share one linear table search; some go through a wrapper that also traces an unknown
 * value, the others just return a fallback text. The dump routines test the trace level first, so
 * they do no formatting when tracing is off. Decoder results are string literals that callers must
 * not free, while a loaded file is a buffer the caller owns.
 */
#include "driver/platform/ndiscommon/ndiscommon_diag.h"

#include <cstdio>
#include <cstring>

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdimain.h"
#include "os/kernel/files.h"

namespace {

// One row of a decoder table. Rows are matched by value and not by position, so gaps in the
// numbering need no filler rows.
struct NamedValue {
    uint32_t value;
    const char* name;
};

// The table size is deduced from the array, so adding a row needs no change elsewhere. The first
// matching row wins, and the caller chooses what a miss returns.
template <size_t N>
const char* Lookup(const NamedValue (&table)[N], uint32_t value, const char* fallback) {
    for (const NamedValue& row : table) {
        if (row.value == value) return row.name;
    }
    return fallback;
}

constexpr char kUnknownAlgorithm[] = "***UNKNOWN Alogorithm***";

// This numbering differs from that of kCipherAlgorithms below: 2 is WEP128 here but TKIP there, so
// a value must go to the decoder of its own numbering.
constexpr NamedValue kCipherNames[] = {
    {0, "CIPHER_NONE"}, {1, "CIPHER_WEP64"}, {2, "CIPHER_WEP128"}, {3, "CIPHER_TKIP"},
    {4, "CIPHER_AES"},  {8, "CIPHER_SMS4"},  {11, "CIPHER_WAPI"},  {12, "CIPHER_TKIP_NO_MIC"}};

constexpr NamedValue kPhyModes[] = {
    {0, "PHY_11BG_MIXED"},   {1, "PHY_11B"},          {2, "PHY_11A"},
    {3, "PHY_11ABG_MIXED"},  {4, "PHY_11G"},          {5, "PHY_11ABGN_MIXED"},
    {6, "PHY_11N"},          {7, "PHY_11GN_MIXED"},   {8, "PHY_11AN_MIXED"},
    {9, "PHY_11BGN_MIXED"},  {10, "PHY_11AGN_MIXED"}, {11, "PHY_11VHT"},
    {12, "PHY_11VHT5G_ONLY"}, {13, "PHY_11He"}};

constexpr NamedValue kAuthAlgorithms[] = {
    {1, "DOT11_AUTH_ALGO_80211_OPEN"},  {2, "DOT11_AUTH_ALGO_80211_SHARED_KEY"},
    {3, "DOT11_AUTH_ALGO_WPA"},         {4, "DOT11_AUTH_ALGO_WPA_PSK"},
    {6, "DOT11_AUTH_ALGO_RSNA"},        {7, "DOT11_AUTH_ALGO_RSNA_PSK"},
    {8, "DOT11_AUTH_ALGO_WPA3_ENT_192"}, {9, "WDI_AUTH_ALGO_WPA3_SAE"},
    {10, "WDI_AUTH_ALGO_OWE"},          {11, "DOT11_AUTH_ALGO_WPA3_ENT"},
    {0x80000000, "DOT11_AUTH_ALGO_IHV_START"}};

// Only the two ends of the IHV range have rows. A value between them, such as 0x80000001, matches
// nothing and gets the unknown text.
constexpr NamedValue kCipherAlgorithms[] = {
    {0, "DOT11_CIPHER_ALGO_NONE"},           {1, "DOT11_CIPHER_ALGO_WEP40"},
    {2, "DOT11_CIPHER_ALGO_TKIP"},           {4, "DOT11_CIPHER_ALGO_CCMP"},
    {5, "DOT11_CIPHER_ALGO_WEP104"},         {6, "DOT11_CIPHER_ALGO_BIP"},
    {9, "WDI_CIPHER_ALGO_GCMP_256"},         {12, "WDI_CIPHER_ALGO_BIP_GMAC_256"},
    {0x101, "DOT11_CIPHER_ALGO_WEP"},        {0x80000000, "DOT11_CIPHER_ALGO_IHV_START"},
    {0xFFFFFFFF, "DOT11_CIPHER_ALGO_IHV_END"}};

constexpr NamedValue kWdiP2pActionFrames[] = {
    {1, "WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST"},
    {2, "WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE"},
    {3, "WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM"},
    {4, "WDI_P2P_ACTION_FRAME_INVITATION_REQUEST"},
    {5, "WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE"},
    {6, "WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST"},
    {7, "WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE"}};

// Counts from 0, while kWdiP2pActionFrames counts from 1: the value 1 is a negotiation response
// here and a negotiation request there.
constexpr NamedValue kP2pFrames[] = {
    {0, "GO_NEGOCIATION_REQ"}, {1, "GO_NEGOCIATION_RSP"}, {2, "GO_NEGOCIATION_CONFIRM"},
    {3, "P2P_INVITE_REQ"},     {4, "P2P_INVITE_RSP"},     {5, "P2P_DEV_DIS_REQ"},
    {6, "P2P_DEV_DIS_RSP"},    {7, "P2P_PROVISION_REQ"},  {8, "P2P_PROVISION_RSP"},
    {9, "P2P_ACTION_SEND_COMPLETE"}};

constexpr NamedValue kIeNames[] = {
    {0, "IE_SSID"},
    {1, "IE_SUPP_RATES"},
    {2, "IE_FH_PARM"},
    {3, "IE_DS_PARM"},
    {4, "IE_CF_PARM"},
    {5, "IE_TIM"},
    {6, "IE_IBSS_PARM"},
    {7, "IE_COUNTRY"},
    {10, "IE_802_11D_REQUEST"},
    {11, "IE_QBSS_LOAD"},
    {12, "IE_EDCA_PARAMETER"},
    {13, "IE_TSPEC"},
    {14, "IE_TCLAS"},
    {15, "IE_SCHEDULE"},
    {16, "IE_CHALLENGE_TEXT"},
    {32, "IE_POWER_CONSTRAINT"},
    {33, "IE_POWER_CAPABILITY"},
    {34, "IE_TPC_REQUEST"},
    {35, "IE_TPC_REPORT"},
    {36, "IE_SUPP_CHANNELS"},
    {37, "IE_CHANNEL_SWITCH_ANNOUNCEMENT"},
    {38, "IE_MEASUREMENT_REQUEST"},
    {39, "IE_MEASUREMENT_REPORT"},
    {40, "IE_QUIET"},
    {41, "IE_IBSS_DFS"},
    {42, "IE_ERP"},
    {43, "IE_TS_DELAY"},
    {44, "IE_TCLAS_PROCESSING"},
    {45, "IE_HT_CAP"},
    {46, "IE_QOS_CAPABILITY"},
    {48, "IE_RSN"},
    {50, "IE_EXT_SUPP_RATES"},
    {51, "OUI_PREN_HT_CAP"},
    {52, "IE_HT_CAP2"},
    {53, "IE_ADD_HT2"},
    {54, "IE_MOBILITY_DOMAIN"},
    {55, "IE_FAST_BSS_TRANSITION"},
    {56, "IE_TIMEOUT_INTERVAL"},
    {59, "IE_SUPP_REG_CLASS"},
    {60, "IE_EXT_CHANNEL_SWITCH_ANNOUNCEMENT"},
    {61, "IE_ADD_HT"},
    {62, "IE_NEW_EXT_CHA_OFFSET"},
    {68, "IE_WAPI"},
    {70, "IE_RRM_ENABLED_CAP"},
    {72, "IE_2040_BSS_COEXIST"},
    {73, "IE_2040_BSS_INTOLERANT_REPORT"},
    {74, "IE_OVERLAPBSS_SCAN_PARM"},
    {76, "IE_MANAGEMENT_MIC"},
    {97, "IE_CHANNEL_USAGE"},
    {101, "IE_TDLS_LINK_ID"},
    {127, "IE_EXT_CAPABILITY"},
    {221, "IE_VENDOR_SPECIFIC"}};

// Makes a path printable for the trace only; the file is opened with the original path. A UTF-16
// unit of 0x80 or more becomes '?', so a surrogate pair shows as two, and the text is cut after
// 512 units.
std::string NarrowPath(const char16_t* path) {
    std::string out;
    for (size_t i = 0; path[i] != u'\0' && i < 512; ++i) {
        out.push_back(path[i] < 0x80 ? static_cast<char>(path[i]) : '?');
    }
    return out;
}

}  // namespace

// Returns the complete file or null, never a part of it. On success the caller owns the pool
// buffer and must free it; the size is meaningful only together with a non-null result. A file of
// exactly maxSize bytes is accepted.
uint8_t* LoadDataFromPath(const char16_t* path, uint32_t* size, uint32_t maxSize) {
    if (path == nullptr || size == nullptr) return nullptr;
    std::string shown = NarrowPath(path);
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "LoadDataFromPath: %s", shown.c_str());
    os::FileObject* file = nullptr;
    NTSTATUS status = os::FileOpen(path, os::FileAccess::Read, &file);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "LoadDataFromPath: open %s 0x%08x", shown.c_str(),
                 static_cast<uint32_t>(status));
        return nullptr;
    }
    uint64_t fileSize = 0;
    status = os::FileQuerySize(file, &fileSize);
    // An empty file, or one longer than the caller can use, has nothing for
    // it; neither is read.
    if (status != STATUS_SUCCESS || fileSize == 0 || fileSize > maxSize) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "LoadDataFromPath: size of %s unusable", shown.c_str());
        os::FileClose(file);
        *size = 0;
        return nullptr;
    }
    // The narrowing loses nothing, because the size was just checked against maxSize, which is
    // itself 32 bits wide.
    auto length = static_cast<uint32_t>(fileSize);
    auto* buffer = static_cast<uint8_t*>(
        NdisAllocateMemoryWithTagPriority(nullptr, length, kLoadDataTag, NormalPoolPriority));
    if (buffer == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "LoadDataFromPath: no memory for %u bytes", length);
        os::FileClose(file);
        return nullptr;
    }
    // Clearing is skipped when the pool already hands out zeroed memory.
    if (!gPoolAlreadyZeroed) std::memset(buffer, 0, length);
    uint32_t bytesRead = 0;
    // The read is judged by its byte count alone: anything other than the full length counts as
    // failure below. The file is closed before that test, so both outcomes release it.
    os::FileRead(file, 0, buffer, length, &bytesRead);
    os::FileClose(file);
    *size = bytesRead;
    if (bytesRead != length) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "LoadDataFromPath: read %u of %u bytes", bytesRead,
                 length);
        // A partial file is not handed out, so the buffer has to be freed here; the caller gets no
        // pointer to it.
        NdisFreeMemory(buffer, length, 0);
        return nullptr;
    }
    return buffer;
}

// Shifts the system time to local time before splitting it, so the fields follow the machine's
// time zone.
void GetLocalTimeFields(os::TimeFields* fields) {
    os::TimeToTimeFields(os::Clock::ToLocalTime(os::Clock::SystemTime()), fields);
}

// Appends the local time to a counted string in place. Length and MaximumLength are in bytes while
// Buffer is indexed in 16-bit units, hence the refusal of an odd Length. No terminating zero is
// written, so readers must go by Length.
NTSTATUS BuildFileNameWithTimeFields(CountedWideString* name) {
    if (name == nullptr || name->Buffer == nullptr || name->Length > name->MaximumLength ||
        name->Length % sizeof(char16_t) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    os::TimeFields t{};
    GetLocalTimeFields(&t);
    char text[30];
    // Fields are not padded with zeros, so the suffix varies in length. A four-digit year and
    // two-digit values elsewhere give 5 + 5 x 3 = 20 characters.
    int n = std::snprintf(text, sizeof(text), "_%d_%d_%d_%d_%d_%d", t.Year, t.Month, t.Day, t.Hour,
                          t.Minute, t.Second);
    // snprintf returns the length it wanted to write, so a result of 30 or more means the text was
    // cut; at most 29 characters fit beside the terminator.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "BuildFileNameWithTimeFields: format failed");
        return STATUS_UNSUCCESSFUL;
    }
    // Room is counted in characters. With Length 10 and MaximumLength 64 it is 54 / 2 = 27, so a
    // 20-character suffix fits, starts at index 5 and leaves Length at 50. When it does not fit,
    // the name stays unchanged.
    uint32_t room = (name->MaximumLength - name->Length) / sizeof(char16_t);
    if (static_cast<uint32_t>(n) > room) return STATUS_BUFFER_TOO_SMALL;
    size_t at = name->Length / sizeof(char16_t);
    for (int i = 0; i < n; ++i) name->Buffer[at + i] = static_cast<char16_t>(text[i]);
    name->Length = static_cast<uint16_t>(name->Length + n * sizeof(char16_t));
    return STATUS_SUCCESS;
}

// The start value must be an earlier reading of the same system clock in its raw ticks, not in
// milliseconds. The adapter is not used.
uint32_t GetTimeElapsedInMsec(AdapterContext*, uint64_t start) {
    int64_t elapsed = (os::Clock::SystemTime() - static_cast<int64_t>(start)) / os::Clock::kTicksPerMs;
    DBGPRINT(DBG_INIT, DBG_LVL_VERBOSE, "elapsed %lld ms", static_cast<long long>(elapsed));
    return static_cast<uint32_t>(elapsed);
}

// Formats at most 16 bytes; extra input is ignored. Missing bytes are filled with three blanks
// each. A full row takes 48 characters of hex, 2 for the divider and 1 blank, so its text column
// starts at offset 51.
std::string FormatHexDumpRow(std::span<const uint8_t> row, bool ascii) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t n = row.size() < 16 ? row.size() : 16;
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        if (i < n) {
            out.push_back(kHex[row[i] >> 4]);
            out.push_back(kHex[row[i] & 0xF]);
            out.push_back(' ');
        } else {
            out.append("   ");
        }
        // The divider follows the eighth byte and appears only when the row holds at least eight.
        if (i == 7 && n >= 8) out.append(": ");
    }
    out.push_back(' ');
    if (ascii) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = row[i];
            // Only printable ASCII is shown as itself. The percent sign also becomes a dot, so a
            // row cannot contain a printf conversion.
            out.push_back(b >= 0x20 && b <= 0x7E && b != '%' ? static_cast<char>(b) : '.');
        }
    }
    return out;
}

void DBGDumpHex(uint32_t, uint32_t, const char* message, uint32_t length, const uint8_t* data,
                bool ascii) {
    // Leaves before a row string is built, since formatting a large buffer would be wasted work
    // with the trace off.
    if (!os::TraceEnabled(DBG_WDI, DBG_LVL_TRACE)) return;
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "%s %s length %u", message != nullptr ? message : "",
             ascii ? "DBGDumpHex_Ascii" : "DBGDumpHex", length);
    // Null data still produces the heading with its length, but no rows.
    if (data == nullptr) return;
    std::span<const uint8_t> all(data, length);
    for (size_t at = 0; at < all.size(); at += 16) {
        // The last row takes what is left: 20 bytes give one row of 16 and one of 4.
        std::string row = FormatHexDumpRow(all.subspan(at, std::min<size_t>(16, all.size() - at)), ascii);
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "%s", row.c_str());
    }
}

void DBGDumpSsid(const char* message, const uint8_t* ssid, uint32_t length) {
    if (!os::TraceEnabled(DBG_SOFTAP, DBG_LVL_TRACE)) return;
    // The array is zeroed and one byte longer than the longest SSID, so the copy below stays
    // terminated even at full length. An SSID that contains a zero byte is shown only up to that
    // byte.
    char text[kMaxSsidLength + 1] = {};
    uint32_t n = length < kMaxSsidLength ? length : kMaxSsidLength;
    if (ssid != nullptr && n != 0) std::memcpy(text, ssid, n);
    DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "%s %s", message != nullptr ? message : "", text);
}

namespace {

// A decoder that traces the values it does not know.
template <size_t N>
const char* LookupOrTrace(const NamedValue (&table)[N], uint32_t value, const char* fallback,
                          uint32_t flag, const char* routine) {
    // Asking for null as the fallback separates a miss from a found name, so the trace is written
    // only for unknown values.
    const char* name = Lookup(table, value, nullptr);
    if (name != nullptr) return name;
    DBGPRINT(flag, DBG_LVL_ERROR, "%s: unknown 0x%x", routine, value);
    return fallback;
}

}  // namespace

const char* DecodeCipherName(uint32_t cipher) {
    return LookupOrTrace(kCipherNames, cipher, kUnknownAlgorithm, DBG_SOFTAP, "DecodeCipherName");
}

// An unknown mode gives an empty string, not null, so callers can pass the result straight to a
// %s.
const char* DecodePhyMode(uint32_t phyMode) {
    return LookupOrTrace(kPhyModes, phyMode, "", DBG_WDI, "DecodePhyMode");
}

const char* decodeAuthAlgorithm(uint32_t algorithm) {
    return LookupOrTrace(kAuthAlgorithms, algorithm, kUnknownAlgorithm, DBG_SOFTAP,
                         "decodeAuthAlgorithm");
}

const char* decodeCipherAlgorithm(uint32_t cipher) {
    return LookupOrTrace(kCipherAlgorithms, cipher, "***UNKNOWN Cipher***", DBG_WDI,
                         "decodeCipherAlgorithm");
}

// Unknown types are not traced here; the fallback text is the only sign of them.
const char* DecodeWdiP2pActionFrameType(uint32_t type) {
    return Lookup(kWdiP2pActionFrames, type, "<** UNKNOWN ACTION Frame **>");
}

const char* DecodeP2pFrameType(uint32_t type) {
    return Lookup(kP2pFrames, type, "<** UNKNOWN Frame**>");
}

// Only the low 16 bits select the name, so 0x10030 is looked up as 48 and gives IE_RSN. The
// adapter is not used.
const char* DecodeIeName(AdapterContext*, uint32_t id) {
    return Lookup(kIeNames, id & 0xFFFF, "<** UNKNOWN IE **>");
}
