/*
 * Builds the adapter's configuration at initialization from the registry. The table rows land in
 * adapter->Registry and adapter->RegistryStrings, some values from absolute registry paths are
 * laid over or beside them, and the result is copied into adapter->Defaults, from which the last
 * values for the adapter and port 0 are derived. The order matters: country and customer codes are
 * worked out before the copy that reads them, and the derived values need the finished defaults.
 * The remaining functions settle the MAC addresses, choose an access point channel, report PHY
 * types and ask the ACPI tables about modern standby.
 */
#include "driver/platform/ndiscommon/ndiscommoninit.h"

#include <cstring>
#include <mutex>
#include <string>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/ndiscommon/memory.h"
#include "os/kernel/registry.h"
#include "os/platform/fwtable.h"
#include "os/ndis/config.h"

namespace {

constexpr uint32_t kRegistryBufferTag = os::PoolTag("21ZQ");
// No value this driver reads comes near this; a larger answer is refused.
constexpr uint32_t kMaxRegistryValueBytes = 0x10000;
// Counted without the terminator; the buffer that receives the text is one character larger.
constexpr uint32_t kBiosVersionChars = 255;
// Size of the local array handed to rlmDomainGetChannelNumbers; the count it returns is cut to
// this before the array is read.
constexpr uint32_t kMaxChannelList = 118;

std::mutex gDriverPathMutex;
// Empty until NdisCommonSetDriverRegistryPath runs. The Parameters subkey and the service's
// ImagePath are looked up below this path, so it has to be set before the registry is read.
char16_t gDriverRegistryPath[REGISTRY_PATH_CHARS] = {};

// Slots whose text must stay out of the trace: ReadRow prints just the name for them. A new string
// row that holds a key has to be added here, or its value is logged.
bool IsSecretSlot(uint32_t slot) {
    return slot == RegStr_WEPKey1 || slot == RegStr_WEPKey2 || slot == RegStr_WEPKey3 ||
           slot == RegStr_WEPKey4;
}

// Narrow copy of a wide text for traces and the ANSI-valued settings;
// characters outside ASCII become '?'.
std::string Narrow(std::u16string_view text, size_t maxChars) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < maxChars; ++i) {
        char16_t c = text[i];
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Cuts the text to dstChars - 1 and clears the whole destination first, so the result is
// terminated and nothing of a longer earlier text stays behind it. dstChars must be at least 1,
// since dstChars - 1 would wrap at 0, and src must not lie inside dst, which is wiped before the
// copy.
void CopyWide(char16_t* dst, size_t dstChars, std::u16string_view src) {
    size_t n = src.size() < dstChars - 1 ? src.size() : dstChars - 1;
    std::memset(dst, 0, dstChars * sizeof(char16_t));
    // An empty view may carry a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) std::memcpy(dst, src.data(), n * sizeof(char16_t));
}

// The scan stops at capacity, so a buffer without a terminator yields a view of its full size
// instead of a read past its end. The view points into the caller's buffer and lives no longer
// than it.
std::u16string_view WideView(const char16_t* text, size_t capacity) {
    size_t n = 0;
    while (n < capacity && text[n] != u'\0') ++n;
    return {text, n};
}

// Folds just A to Z, without any locale; characters outside ASCII have to match exactly.
bool EqualsFolded(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

// For an integer row, Target is a byte offset into RegistrySettings and Size is the width of the
// field there. The value is cut to that width, so a row's Maximum has to fit it: 0x1FF in a
// one-byte row would be stored as 0xFF. Copying bytes avoids any demand on alignment or type at
// the offset.
void StoreInteger(RegistrySettings* settings, const RegistryParameterEntry& row, uint32_t value) {
    auto* base = reinterpret_cast<uint8_t*>(settings);
    switch (row.Size) {
        case 1: {
            auto v = static_cast<uint8_t>(value);
            std::memcpy(base + row.Target, &v, 1);
            break;
        }
        case 2: {
            auto v = static_cast<uint16_t>(value);
            std::memcpy(base + row.Target, &v, 2);
            break;
        }
        case 4:
            std::memcpy(base + row.Target, &value, 4);
            break;
        default:
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "registry row %s: invalid size %u", "?", row.Size);
            break;
    }
}

// Runs before the table pass because ReadRow leaves a slot alone when its value is absent or too
// long; without this, text from an earlier read would survive. It also sets the Capacity that
// ReadRow checks against.
void ResetStrings(AdapterContext* adapter) {
    for (uint32_t i = 0; i < RegStr_Count; ++i) {
        RegistryString& s = adapter->RegistryStrings[i];
        std::memset(s.Buffer, 0, sizeof(s.Buffer));
        s.Length = 0;
        s.Capacity = kRegistryStringCapacity[i];
    }
}

// Reads one row. Returns false only when a mandatory value is absent.
bool ReadRow(AdapterContext* adapter, NDIS_HANDLE config, const RegistryParameterEntry& row) {
    std::string name = Narrow(row.Name, 64);
    NDIS_STATUS status = STATUS_UNSUCCESSFUL;
    NDIS_CONFIGURATION_PARAMETER* result = nullptr;
    NdisReadConfiguration(&status, &result, config, row.Name,
                          static_cast<NDIS_PARAMETER_TYPE>(row.ParameterType));
    bool found = status == STATUS_SUCCESS && result != nullptr;
    // An absent mandatory value ends the row before anything is stored, and the caller stops at
    // the first such row.
    if (!found && row.Mandatory != 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "registry: mandatory %s absent", name.c_str());
        return false;
    }

    if (row.ParameterType == NdisParameterString) {
        // For a string row, Target is a slot index, not a byte offset as for integers.
        RegistryString& slot = adapter->RegistryStrings[row.Target];
        if (!found) return true;
        // StringData.Length counts bytes, while Capacity and the slot's Length count characters.
        size_t chars = result->StringData.Length / sizeof(char16_t);
        if (chars > slot.Capacity) {
            // A value that does not fit is refused whole: a cut-down network
            // address or country could read as another valid one.
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "registry: %s longer than %u characters, ignored",
                     name.c_str(), slot.Capacity);
            return true;
        }
        if (chars != 0) std::memcpy(slot.Buffer, result->StringData.Buffer, chars * sizeof(char16_t));
        // With chars equal to Capacity the terminator lands at Buffer[Capacity], so a capacity in
        // kRegistryStringCapacity must stay at least one below the buffer's character count.
        slot.Buffer[chars] = u'\0';
        slot.Length = static_cast<uint16_t>(chars);
        if (IsSecretSlot(row.Target)) {
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "registry: %s read", name.c_str());
        } else {
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "registry: %s = \"%s\"", name.c_str(),
                     Narrow({slot.Buffer, chars}, chars).c_str());
        }
        return true;
    }

    // A value out of range is replaced by the default, not moved to the nearest bound: with a
    // range of 0 to 3 and default 1, a registry value of 7 stores 1.
    uint32_t value = row.Default;
    if (found) {
        uint32_t read = result->IntegerData;
        if (read < row.Minimum || read > row.Maximum) {
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "registry: %s = %u out of [%u..%u], default %u",
                     name.c_str(), read, row.Minimum, row.Maximum, row.Default);
        } else {
            value = read;
        }
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "registry: %s absent, default %u", name.c_str(),
                 row.Default);
    }
    StoreInteger(&adapter->Registry, row, value);
    return true;
}

// The read shared by the two absolute-path readers.
NTSTATUS ReadAbsoluteValue(const char16_t* keyPath, const char16_t* valueName, void* out,
                           uint32_t outSize, uint32_t* dataLength) {
    *dataLength = 0;
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, keyPath);
    if (status != STATUS_SUCCESS) return status;

    uint32_t needed = 0;
    // The first query passes no buffer and is made just to learn the size, so one of the two "too
    // small" statuses is the expected answer here.
    status = ZwQueryValueKey(key, valueName, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) {
        ZwClose(key);
        // Success without a buffer brings no data, so it is turned into a failure; otherwise the
        // caller would take an unfilled output for a value that was read.
        return status == STATUS_SUCCESS ? STATUS_UNSUCCESSFUL : status;
    }
    // needed covers the header and the data. The lower bound keeps the subtraction of the header
    // size below from wrapping, and the upper bound limits the allocation.
    if (needed < kKeyValuePartialHeaderSize || needed > kMaxRegistryValueBytes) {
        ZwClose(key);
        return STATUS_INVALID_PARAMETER;
    }
    void* buffer = NdisAllocateMemoryWithTagPriority(nullptr, needed, kRegistryBufferTag,
                                                     NormalPoolPriority);
    if (buffer == nullptr) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint32_t got = 0;
    // The value can change between the two queries. If it has grown, this query fails and its
    // status is returned; the data length is checked again against the size allocated.
    status = ZwQueryValueKey(key, valueName, buffer, needed, &got);
    if (status == STATUS_SUCCESS) {
        KEY_VALUE_PARTIAL_INFORMATION head{};
        std::memcpy(&head, buffer, sizeof(head));
        if (head.DataLength > needed - kKeyValuePartialHeaderSize) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            // A value longer than outSize is cut without an error, but *dataLength reports its
            // full length. That is how a caller notices: an 8-byte value read into 4 bytes copies
            // 4 and reports 8.
            uint32_t n = head.DataLength < outSize ? head.DataLength : outSize;
            if (n != 0) {
                std::memcpy(out, static_cast<uint8_t*>(buffer) + kKeyValuePartialHeaderSize, n);
            }
            *dataLength = head.DataLength;
        }
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "registry: second query of %s failed 0x%08x",
                 Narrow(valueName, 64).c_str(), static_cast<uint32_t>(status));
    }
    NdisFreeMemory(buffer, needed, 0);
    ZwClose(key);
    return status;
}

// Writes *out only on success, so a caller's earlier value stays when the read fails. The registry
// type is not looked at; the data just has to be exactly four bytes long, which also rejects a
// longer value that was cut to fit.
bool ReadAbsoluteDword(const char16_t* keyPath, const char16_t* valueName, uint32_t* out) {
    uint32_t value = 0;
    uint32_t length = 0;
    if (GetRegistryValueCommon(valueName, &length, &value, sizeof(value), keyPath) !=
            STATUS_SUCCESS ||
        length != sizeof(value)) {
        return false;
    }
    *out = value;
    return true;
}

// The directory part of an image path, accepted only when it is the
// drivers directory or lies below it: firmware is loaded from nowhere else.
bool DirectoryOfImagePath(std::u16string_view imagePath, char16_t* out, size_t outChars) {
    // Everything before the last backslash is the directory: "\a\b\c.sys" gives "\a\b". A path
    // without a backslash has no directory and is refused.
    size_t slash = imagePath.rfind(u'\\');
    if (slash == std::u16string_view::npos) return false;
    std::u16string_view dir = imagePath.substr(0, slash);
    if (!NdisCommonIsDriversDirectory(dir)) return false;
    // CopyWide would cut a directory that leaves no room for the terminator, and the shortened
    // path could name a different directory, so it is refused instead.
    if (dir.size() >= outChars) return false;
    CopyWide(out, outChars, dir);
    return true;
}

// Reads ImagePath of a service key; retried once when the read fails or
// gives nothing.
bool ReadImagePath(const char16_t* keyPath, char16_t* out, size_t outChars) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Cleared on each attempt so that nothing of a failed read is left. The size passed below
        // leaves out the last character, which therefore stays zero and terminates a path that was
        // cut.
        std::memset(out, 0, outChars * sizeof(char16_t));
        uint32_t length = 0;
        NTSTATUS status = HalReadRegistryValue(u"ImagePath", &length, out,
                                                 static_cast<uint32_t>((outChars - 1) * sizeof(char16_t)),
                                                 keyPath);
        if (status == STATUS_SUCCESS && length != 0 && out[0] != u'\0') return true;
    }
    return false;
}

// Clearing bit 0x20 turns 'u' (0x75) into 'U' (0x55) and leaves capitals as they are. The range
// test then drops the rest, such as '5' (0x35), which becomes 0x15. *out is written only for a
// letter.
bool UpperLetter(char c, char* out) {
    char u = static_cast<char>(c & ~0x20);
    if (u < 'A' || u > 'Z') return false;
    *out = u;
    return true;
}

// Null while port 0 does not exist, so callers test the result before using it.
PortContext* Port0(AdapterContext* adapter) { return adapter->Ports[0]; }

// An ANSI setting from a string row: the row's text when there is one, else
// the default with its terminating zero counted in the length.
template <size_t Size, size_t DefaultSize>
void SetAnsiSetting(std::u16string_view value, char (&out)[Size], uint8_t* length,
                    const char (&fallback)[DefaultSize]) {
    // The default is copied with its terminator and without a length check at run time, so its fit
    // is proved here.
    static_assert(DefaultSize <= Size);
    std::string text = Narrow(value, Size);
    // A registry text of exactly Size characters fills the array and leaves no zero behind it, so
    // readers have to go by the length. The two cases count differently: a registry text "AB"
    // gives length 2, a default "AB" gives 3.
    std::memset(out, 0, Size);
    if (!text.empty()) {
        std::memcpy(out, text.data(), text.size());
        *length = static_cast<uint8_t>(text.size());
        return;
    }
    std::memcpy(out, fallback, DefaultSize);
    *length = static_cast<uint8_t>(DefaultSize);
}

void SetVendorDescription(AdapterContext* adapter) {
    SetAnsiSetting(RegistryStringValue(adapter, RegStr_VendorDesc), adapter->VendorDesc,
                   &adapter->VendorDescLength, kDefaultVendorDesc);
}

void SetWpsDeviceName(AdapterContext* adapter) {
    SetAnsiSetting(RegistryStringValue(adapter, RegStr_WPSDevName), adapter->WpsDeviceName,
                   &adapter->WpsDeviceNameLength, kDefaultWpsDeviceName);
}

// NetworkAddress: twelve hex digits (separators allowed) give the station
// address; a group address or the zero address is refused.
void SetMacOverride(AdapterContext* adapter) {
    // Cleared first, so each refusal below leaves the override off and
    // NdisCommonInitCheckMacAddress goes on to use the permanent address.
    adapter->MacOverride = 0;
    std::string text = Narrow(RegistryStringValue(adapter, RegStr_NetworkAddress), 64);
    if (text.size() < 12) return;
    std::string digits;
    for (char c : text) {
        // Characters that are not hex digits are dropped wherever they stand: "02-11-22-33-44-55"
        // becomes "021122334455".
        if (HexDigitValue(c) != 0xFF) digits.push_back(c);
    }
    // A thirteenth digit is tolerated; HexStringToBytes uses the first twelve.
    if (digits.size() != 12 && digits.size() != 13) return;
    uint8_t address[6] = {};
    if (!HexStringToBytes(digits, address, 6)) return;
    static constexpr uint8_t kZero[6] = {};
    // Bit 0 of the first byte marks a group address, which cannot serve as a station's own
    // address.
    if ((address[0] & 0x01) != 0 || std::memcmp(address, kZero, 6) == 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "NetworkAddress is a group or zero address, ignored");
        return;
    }
    std::memcpy(adapter->CurrentAddress, address, 6);
    adapter->MacOverride = 1;
}

void SetCountryAndCustomerCode(AdapterContext* adapter) {
    // The defaults go in first, so a missing or malformed country leaves a usable code, with
    // CountryConfigured at 0 to tell the two cases apart.
    adapter->ConfiguredCountryCode = kDefaultCountryCode;
    adapter->CountryConfigured = 0;
    std::u16string_view country = RegistryStringValue(adapter, RegStr_CountryRegionString);
    char first, second;
    // The test against 0x80 has to come before the cast to char: U+0155 cut to one byte would be
    // 0x55 and pass as 'U'.
    if (country.size() >= 2 && country[0] < 0x80 && country[1] < 0x80 &&
        UpperLetter(static_cast<char>(country[0]), &first) &&
        UpperLetter(static_cast<char>(country[1]), &second)) {
        // The first letter goes into the low byte, so "US" or "us" gives 0x5355, which lies in
        // little-endian memory in reading order.
        adapter->ConfiguredCountryCode =
            static_cast<uint16_t>(static_cast<uint8_t>(first) | static_cast<uint8_t>(second) << 8);
        adapter->CountryConfigured = 1;
    }
    adapter->ConfiguredCustomerCode = kDefaultCustomerCode;
    std::u16string_view css = RegistryStringValue(adapter, RegStr_CSSCode);
    char letter;
    // Just the first character counts, in either case; anything but a letter keeps the default
    // code.
    if (!css.empty() && css[0] < 0x80 && UpperLetter(static_cast<char>(css[0]), &letter)) {
        adapter->ConfiguredCustomerCode = static_cast<uint8_t>(letter);
    }
}

void ApplyWscRules(AdapterContext* adapter) {
    DriverDefaultSettings& d = adapter->Defaults;
    // Saved before the testbed bit below can replace the version, so the configured value is not
    // lost.
    d.PreviousWSCVersion = d.WSCVersion2;
    if ((d.WSC20Testbed & 0x1) != 0) d.WSCVersion2 = 0x57;
    // Tested after the override: with testbed bit 0x1 set the version is already 0x57, so this
    // line does not add 0x4. A configured version of 0x10 without that bit does get it.
    if (d.WSCVersion2 < 0x20) d.WSC20Testbed |= 0x4;
}

void ApplyPort0PhyMode(AdapterContext* adapter, PortContext* port) {
    // Zero stands for "not chosen"; a mode that is already set is kept.
    if (port->PhyMode == 0) port->PhyMode = ZqCmdNicCapOnly24G(adapter) == 0 ? 11 : 9;
    // The flags are set here but not cleared. Mode 9 turns on HtCapable alone, mode 11 turns on
    // VhtCapable as well, and mode 3 changes neither.
    if (port->PhyMode >= 5 && port->PhyMode <= 13) {
        port->Cfg.HtCapable = 1;
        if (port->PhyMode >= 11) port->Cfg.VhtCapable = 1;
    }
}

void ApplyPort0Channel(AdapterContext* adapter, PortContext* port) {
    const DriverDefaultSettings& d = adapter->Defaults;
    if (d.OpMode != 1) return;
    PortRegistryConfig& cfg = port->Cfg;
    // Set before the channel test, so a port with a configured channel gets the substate too.
    port->PortSubState = PORT_SUBSTATE_AP_OPMODE;
    if (cfg.Channel != 0) return;
    uint8_t channels[kMaxChannelList] = {};
    uint32_t count = rlmDomainGetChannelNumbers(adapter, channels, kMaxChannelList);
    // The span built below must not reach past the array, whatever count the call reports.
    if (count > kMaxChannelList) count = kMaxChannelList;
    // The system time serves as a cheap source of variation. The fallback is cfg.Channel, which is
    // 0 at this point, so an empty channel list leaves the channel unset.
    uint8_t chosen = NdisCommonInitChooseApChannel(std::span<const uint8_t>(channels, count),
                                                   d.ChannelMode,
                                                   static_cast<uint64_t>(os::Clock::SystemTime()),
                                                   cfg.Channel);
    cfg.Channel = chosen;
    cfg.CentralChannel = chosen;
}

void ApplyPort0HtCapabilities(PortContext* port) {
    PortRegistryConfig& cfg = port->Cfg;
    if (cfg.WmmEnable != 0) cfg.WmmEnable = 1;  // the PCIe bus always carries WMM
    uint32_t ht = cfg.HtConfigWord;
    // Replaces bits 2, 3 and 11 of a capability word with bits 24, 25 and 23 of the configuration
    // word and keeps the others. A configuration word of 0x03800000 puts 0x80C into them.
    auto htBits = [ht](uint16_t info) {
        info = static_cast<uint16_t>(info & ~(0x3u << 2) & ~(1u << 11));
        return static_cast<uint16_t>(info | ((ht >> 24) & 0x3) << 2 | ((ht >> 23) & 0x1) << 11);
    };
    cfg.HtCapInfo = htBits(cfg.HtCapInfo);
    cfg.HtCapInfoAdvertised = htBits(cfg.HtCapInfoAdvertised);
    // Bit 10 is taken from the configuration word for the advertised copy alone; HtCapInfo keeps
    // the bit it had.
    cfg.HtCapInfoAdvertised = static_cast<uint16_t>((cfg.HtCapInfoAdvertised & ~(1u << 10)) |
                                                    ((ht >> 22) & 0x1) << 10);
    // Moves the three-bit field from bits 19 to 21 down to bits 2 to 4. A field of 5 gives 0x14;
    // the port's own parameters keep their low two bits, while the advertised ones get those set
    // to 3, which makes 0x17 in the low five bits.
    uint8_t spacing = static_cast<uint8_t>(((ht >> 19) & 0x7) << 2);
    cfg.AmpduParams = static_cast<uint8_t>((cfg.AmpduParams & ~0x1C) | spacing);
    cfg.AmpduParamsAdvertised =
        static_cast<uint8_t>((cfg.AmpduParamsAdvertised & ~0x1F) | spacing | 0x3);
}

// The derived values after the copy, in order; the port-0 steps are
// skipped while port 0 does not exist.
void ApplyDerivedValues(AdapterContext* adapter) {
    // ApplyWscRules and ApplyPort0Channel work from adapter->Defaults, so this has to follow the
    // copy from the registry settings.
    PortContext* port = Port0(adapter);
    if (port != nullptr) ApplyPort0PhyMode(adapter, port);
    ApplyWscRules(adapter);
    if (port != nullptr) {
        port->Cfg.AmpduMinStartSpacing = static_cast<uint8_t>((port->Cfg.HtConfigWord >> 19) & 0x7);
    }
    SetVendorDescription(adapter);
    if (port != nullptr) ApplyPort0Channel(adapter, port);
    SetMacOverride(adapter);
    SetWpsDeviceName(adapter);
    if (port != nullptr) ApplyPort0HtCapabilities(port);
}

}  // namespace

// A null path clears the stored one. The source is scanned for at most REGISTRY_PATH_CHARS - 1
// characters, and a longer path is cut there.
void NdisCommonSetDriverRegistryPath(const char16_t* path) {
    std::lock_guard lock(gDriverPathMutex);
    CopyWide(gDriverRegistryPath, REGISTRY_PATH_CHARS,
             path != nullptr ? WideView(path, REGISTRY_PATH_CHARS - 1) : std::u16string_view{});
}

// Hands out the shared buffer itself, not a copy, so the text behind the pointer changes when the
// path is set again.
const char16_t* NdisCommonDriverRegistryPath() { return gDriverRegistryPath; }

// The view points into the adapter's own slot, and an empty view means the value was absent, empty
// or refused. A new table pass rewrites the text under a view that is still held.
std::u16string_view RegistryStringValue(const AdapterContext* adapter, RegistryStringSlot slot) {
    const RegistryString& s = adapter->RegistryStrings[slot];
    return {s.Buffer, s.Length};
}

// Checks a path as text in two steps: it must start with the default directory, compared without
// regard to ASCII case, and what follows must be well-formed components. For a rest of "\a\b" the
// loop looks at "a", then "b". An empty rest is the directory itself and passes, while a trailing
// backslash leaves an empty component and fails.
bool NdisCommonIsDriversDirectory(std::u16string_view dir) {
    std::u16string_view root = kDefaultFwDirectory;
    if (dir.size() < root.size() || !EqualsFolded(dir.substr(0, root.size()), root)) return false;
    std::u16string_view rest = dir.substr(root.size());
    // Without this test a sibling directory whose name merely begins with the same text would pass
    // the prefix comparison.
    if (!rest.empty() && rest[0] != u'\\') return false;
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t next = rest.find(u'\\', pos + 1);
        std::u16string_view part = rest.substr(pos + 1, next == std::u16string_view::npos
                                                            ? std::u16string_view::npos
                                                            : next - pos - 1);
        // A ".." component would lead back out of the directory even though the prefix matched, so
        // it is refused together with "." and empty components.
        if (part.empty() || part == u"." || part == u"..") return false;
        if (next == std::u16string_view::npos) break;
        pos = next;
    }
    return true;
}

// The name is joined into a registry path by NdisCommonQueryDebugFWPath, so a backslash in it
// would address a different key. Letters, digits and underscore are accepted; a space, hyphen or
// dot is refused as well.
bool IsPlainServiceName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxServiceNameChars) return false;
    for (char16_t c : name) {
        bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                  c == u'_';
        if (!ok) return false;
    }
    return true;
}

// 0xFF marks a character that is no hex digit; it cannot be mistaken for a result, which is at
// most 15.
uint8_t HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0xFF;
}

// Checks all the digits it needs before writing, so out is untouched when it returns false. Text
// beyond count * 2 characters is ignored, and "1A" gives 0x1A.
bool HexStringToBytes(std::string_view text, uint8_t* out, uint32_t count) {
    if (text.size() < static_cast<size_t>(count) * 2) return false;
    for (uint32_t i = 0; i < count * 2; ++i) {
        if (HexDigitValue(text[i]) == 0xFF) return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
    }
    return true;
}

// Expects the channels up to 14 at the front of the list, since the scan stops at the first higher
// one; j is then the start of the upper band. In mode 2 the pick comes from that upper part: for
// {1, 6, 11, 36, 40}, j is 3 and time 7 gives index 3 + 7 % 2 = 4, channel 40. An empty list, or
// mode 2 without upper channels, returns the fallback.
uint8_t NdisCommonInitChooseApChannel(std::span<const uint8_t> channels, uint8_t channelMode,
                                      uint64_t time, uint8_t fallback) {
    if (channels.empty()) return fallback;
    size_t j = 0;
    while (j < channels.size() && channels[j] <= 14) ++j;
    if (channelMode == 2) {
        size_t upper = channels.size() - j;
        if (upper == 0) return fallback;
        return channels[j + time % upper];
    }
    // Kept at 1 or more so that the modulo below does not divide by zero; a list without low
    // channels then yields its first entry.
    size_t k = j > 1 ? j : 1;
    // When the low part starts at 1 and reaches 11, the choice is limited to 1, 6 and 11, the
    // channels that do not overlap at 20 MHz: time % 3 of 2 gives 2 * 5 + 1 = 11.
    if (channels[0] == 1 && channels[k - 1] >= 11) return static_cast<uint8_t>((time % 3) * 5 + 1);
    return channels[static_cast<uint32_t>(time) % k];
}

// out may be null when outSize is 0, in which case success tells that the value exists. The length
// is not passed on, so a caller of this function does not learn that a longer value was cut.
NTSTATUS GetHostRegistryValue(const char16_t* keyPath, const char16_t* valueName, void* out,
                              uint32_t outSize) {
    if (keyPath == nullptr || valueName == nullptr || (outSize != 0 && out == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t length = 0;
    return ReadAbsoluteValue(keyPath, valueName, out, outSize, &length);
}

// Missing output pointers give STATUS_UNSUCCESSFUL, a missing path or name
// STATUS_INVALID_PARAMETER. *outLength is zeroed before the read and can end up larger than
// outSize, so compare the two before relying on the data being complete.
NTSTATUS GetRegistryValueCommon(const char16_t* valueName, uint32_t* outLength, void* out,
                                uint32_t outSize, const char16_t* keyPath) {
    if (outLength == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    *outLength = 0;
    if (keyPath == nullptr || valueName == nullptr) return STATUS_INVALID_PARAMETER;
    return ReadAbsoluteValue(keyPath, valueName, out, outSize, outLength);
}

// Derives both firmware directories from the ImagePath values of the driver's and the Bluetooth
// service's registry keys. BtServiceName must be filled in before the call. The two fall back
// differently: FwDirectory goes to the default directory, while BtFwDirectory is emptied.
void NdisCommonQueryDebugFWPath(AdapterContext* adapter) {
    std::u16string driverPath{NdisCommonDriverRegistryPath()};
    char16_t imagePath[REGISTRY_PATH_CHARS] = {};
    if (!ReadImagePath(driverPath.c_str(), imagePath, REGISTRY_PATH_CHARS) ||
        !DirectoryOfImagePath(WideView(imagePath, REGISTRY_PATH_CHARS), adapter->FwDirectory,
                              REGISTRY_PATH_CHARS)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "firmware directory: the drivers directory");
        CopyWide(adapter->FwDirectory, REGISTRY_PATH_CHARS, kDefaultFwDirectory);
    }

    size_t slash = driverPath.rfind(u'\\');
    if (slash == std::u16string::npos) return;
    // The Bluetooth service is a sibling key, so the last component is swapped: "\S\wlan" with the
    // name "bt" becomes "\S\bt".
    std::u16string btKey = driverPath.substr(0, slash) + u"\\" +
                           std::u16string(WideView(adapter->BtServiceName, REGISTRY_PATH_CHARS));
    char16_t btImage[REGISTRY_PATH_CHARS] = {};
    if (!ReadImagePath(btKey.c_str(), btImage, REGISTRY_PATH_CHARS) ||
        !DirectoryOfImagePath(WideView(btImage, REGISTRY_PATH_CHARS), adapter->BtFwDirectory,
                              REGISTRY_PATH_CHARS)) {
        std::memset(adapter->BtFwDirectory, 0, sizeof(adapter->BtFwDirectory));
    }
}

NTSTATUS NdisCommonInitNICReadRegParameters(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                     sizeof(NDIS_CONFIGURATION_OBJECT)};
    object.NdisHandle = adapter->MiniportAdapterHandle;
    NDIS_HANDLE config = nullptr;
    NTSTATUS status = NdisOpenConfigurationEx(&object, &config);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "registry: configuration open 0x%08x",
                 static_cast<uint32_t>(status));
        return status;
    }
    // Success with a null handle ends the work here: no row is read, and none of the later steps,
    // the copy to the defaults included, takes place.
    if (config == nullptr) return STATUS_SUCCESS;

    ResetStrings(adapter);
    for (const RegistryParameterEntry& row : kRegistryParameterTable) {
        if (!ReadRow(adapter, config, row)) {
            // Leaves the loop instead of returning, so the handle is still closed and the later
            // steps still run. The failure stays in status and is returned at the end.
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    NdisCloseConfiguration(config);

    RegistrySettings& r = adapter->Registry;
    adapter->SwAntDvstToggle = r.SwAntDvstToggle;
    adapter->SwAntDvstUsb3Detected = r.SwAntDvstUsb3Detected;
    adapter->SwAntDvstTputThr = r.SwAntDvstTputThr;
    adapter->SwAntDvstStatPeriodThr = r.SwAntDvstStatPeriodThr;

    // Written after the table pass, so these fixed start values win over anything stored there
    // before.
    r.Radio = 7;
    adapter->Radio = RadioStateBytes{1, 1, 1, 0};

    uint32_t dword = 0;
    // An absent or malformed value keeps the switch as it was.
    if (ReadAbsoluteDword(kFwLogAutologgerKey, u"FWToHost", &dword)) {
        adapter->FwLogToHostSwitch = dword;
    }

    char16_t bios[kBiosVersionChars + 1] = {};
    uint32_t biosLength = 0;
    // The size passed leaves out the extra character of the zeroed buffer, so a longer BIOS
    // version is cut but still terminated.
    if (GetRegistryValueCommon(u"BIOSVersion", &biosLength, bios,
                               kBiosVersionChars * sizeof(char16_t), kBiosKey) == STATUS_SUCCESS) {
        std::u16string_view version = WideView(bios, kBiosVersionChars);
        std::u16string_view prefix = kBatteryQuirkBiosPrefix;
        // A BIOS version with this prefix turns the setting off whatever the registry row said.
        // The comparison is case-sensitive.
        if (version.size() >= prefix.size() && version.substr(0, prefix.size()) == prefix) {
            r.BatteryLifeImprove = 0;
        }
    }

    // FWBin under the Parameters subkey takes precedence over the value already in r.FWBin, and so
    // it has to be read before the firmware directory is chosen from it below.
    std::u16string parameters = std::u16string(NdisCommonDriverRegistryPath()) + u"\\Parameters";
    if (ReadAbsoluteDword(parameters.c_str(), u"FWBin", &dword)) {
        if (dword <= 1) {
            r.FWBin = dword;
        } else {
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "Parameters\\FWBin %u out of range, ignored", dword);
        }
    }

    std::u16string_view btName = RegistryStringValue(adapter, RegStr_BT_ServiceName);
    if (btName.empty() || !IsPlainServiceName(btName)) {
        if (!btName.empty()) {
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "BT_ServiceName is not a plain key name, default used");
        }
        btName = kDefaultBtServiceName;
    }
    // Stored before NdisCommonQueryDebugFWPath runs, since that function builds the Bluetooth
    // service's key from it.
    CopyWide(adapter->BtServiceName, REGISTRY_PATH_CHARS, btName);

    if (r.FWBin == 1) {
        NdisCommonQueryDebugFWPath(adapter);
    } else {
        CopyWide(adapter->FwDirectory, REGISTRY_PATH_CHARS, kDefaultFwDirectory);
    }

    if (ReadAbsoluteDword(kBtL0p4Key, u"BTL0P4Trig", &dword)) adapter->BtL0p4Trigger = dword;
    BtL0p4RegistrySetting(adapter);

    // Has to come before the copy, which takes the country and customer codes from the adapter
    // into the defaults.
    SetCountryAndCustomerCode(adapter);

    NdisCommonInitCopyRegistryToDriverDefaultSetting(adapter);
    if (Port0(adapter) != nullptr) NdisCommonInitUpdatePortDefaultSetting(Port0(adapter));
    // Comes last because it adjusts port 0 fields in place from what they already hold; a step
    // that refills them has to run before it.
    ApplyDerivedValues(adapter);

    adapter->Defaults.MultipleIRPCount = adapter->Defaults.MultipleIRP != 0 ? 5 : 1;
    // RomVer counts from 1 in its low byte, with 0 meaning not configured: a value of 3 gives
    // index 2.
    if (r.RomVer != 0) adapter->HwVersionIndex = (r.RomVer & 0xFF) - 1;
    return status;
}

// Fills adapter->Defaults from the registry settings and resolves settings that depend on one
// another. It also writes back into the settings (WirelessMode, Config_11AX, AutoWfdBandEnable
// and, for one device, the rate thresholds), so afterwards adapter->Registry is no longer a plain
// image of what was read.
void NdisCommonInitCopyRegistryToDriverDefaultSetting(AdapterContext* adapter) {
    RegistrySettings& r = adapter->Registry;
    DriverDefaultSettings& d = adapter->Defaults;

    d.CurrentTransmitSetting = r.TransmitSetting;
    // WirelessMode is decided here from CurrPhyMode, replacing what it held: 3, 2 and 1 give 3, 6
    // and 11, and anything else gives 13. The result serves as both WirelessMode and PhyMode of
    // the defaults.
    switch (r.CurrPhyMode) {
        case 3: r.WirelessMode = 3; break;
        case 2: r.WirelessMode = 6; break;
        case 1: r.WirelessMode = 11; break;
        default: r.WirelessMode = 13; break;
    }
    d.WirelessMode = r.WirelessMode;
    d.PhyMode = r.WirelessMode;

    switch (adapter->PciDeviceId) {
        case 0x3A41: case 0x3A42: case 0x3A43: case 0x3A44: case 0x3A45:
        case 0x3A51: case 0x3A52: case 0x3A55:
            // Adds bits 7 and 8 for these devices and keeps the configured ones.
            r.Config_11AX |= 0x180;
            break;
        default:
            break;
    }

    d.BACapability = r.BACapability;
    d.WMMCapable = r.WMMCapable;
    d.ConnIdleTimeForL1 = r.ConnIdleTimeForL1;
    HalChipLowPowerEnableInit(adapter);

    d.CountryCode = adapter->ConfiguredCountryCode;
    d.CustomerCode = adapter->ConfiguredCustomerCode;

    d.WifiDirectControl = r.WifiDirectControl;
    d.WfdListenChannel = r.WfdListenChannel;
    d.WfdGOOperatingChannel = r.WfdGOOperatingChannel;
    d.SAPStayTimeEnable = r.SAPStayTimeEnable;
    d.MccStayTimeEnable = r.MccStayTimeEnable;
    // The position in this array is the index in MccQuotaUs, so the order must not change. The
    // values are scaled by 1000 on the way, although the setting names end in InUs: 30 is stored
    // as 30000.
    const uint32_t quotas[MCC_QUOTA_COUNT] = {
        r.MccStaQuotaTimeInUs,      r.MccStaQuotaTimeForGoInUs,       r.MccP2pGOQuotaTimeInUs,
        r.MccP2pGOBrakeTimeInUs,    r.MccP2pGCQuotaTimeInUs,          r.MccP2pStaGCQuotaTimeInUs,
        r.MccP2pGOMcastConQuotaTimeInUs, r.MccP2pSTAMcastConQuotaTimeInUs};
    for (uint32_t i = 0; i < MCC_QUOTA_COUNT; ++i) d.MccQuotaUs[i] = quotas[i] * 1000;

    // When the option is off, the scenario times in the defaults are left as they were.
    if (r.HotspotMCCTputOptimization != 0) {
        // The 32 scenario rows follow one another in the table and in the
        // settings, MccStaTimeNoGOclient first.
        const uint32_t* first = &r.MccStaTimeNoGOclient;
        // Compares just the distance between the first and the last field. It catches an insertion
        // or a removal between them, but not two fields that have changed places.
        static_assert(offsetof(RegistrySettings, MccGCTimeGCHTSTAVHT) -
                          offsetof(RegistrySettings, MccStaTimeNoGOclient) ==
                      (MCC_SCENARIO_TIME_COUNT - 1) * sizeof(uint32_t));
        for (uint32_t i = 0; i < MCC_SCENARIO_TIME_COUNT; ++i) {
            uint32_t v;
            std::memcpy(&v, reinterpret_cast<const uint8_t*>(first) + i * sizeof(uint32_t), 4);
            d.MccScenarioTimes[i] = v * 1000;
        }
    }

    // A fixed group owner channel switches automatic band choice off, and this must happen before
    // the copies below that depend on it. With channel 36 and AutoWfdBandEnable 1, the band choice
    // becomes 0, P2PECSAEnable 0 and WfdPhyMode 2, and channel 36 stays.
    if (r.WfdGOOperatingChannel != 0) r.AutoWfdBandEnable = 0;
    d.AutoWfdGOOpChannel = r.AutoWfdGOOpChannel;
    d.AutoWfdBandEnable = r.AutoWfdBandEnable;
    d.Hotspot2gCh = r.Hotspot2gCh;
    d.Hotspot5gCh = r.Hotspot5gCh;
    d.P2PECSAEnable = d.AutoWfdBandEnable != 0 ? r.P2PECSAEnable : 0;
    d.P2P_GO_Band = r.P2P_GO_Band;
    d.WfdPhyMode = r.WfdPhyMode;
    if (r.WfdGOOperatingChannel >= 1 || d.AutoWfdBandEnable == 0) d.WfdPhyMode = 2;
    if (d.WfdListenChannel == 0) d.WfdListenChannel = 11;
    // Channel 11 is filled in only when no automatic band choice will supply one; otherwise 0 is
    // left standing.
    if (d.WfdGOOperatingChannel == 0 && d.AutoWfdBandEnable == 0) d.WfdGOOperatingChannel = 11;
    d.Win8WfdWfaControl = r.Win8WfdWfaControl;

    d.MultipleIRP = r.MultipleIRP;
    d.AdhocNMode = r.AdhocNMode;
    d.ChannelMode = r.ChannelMode;
    d.PreferABand = r.PreferABand;
    d.SmartScan = r.SmartScan;
    d.FastRoamingSensitivity = r.FastRoamingSensitivity;
    d.WSCVersion2 = r.WSCVersion2;
    d.WscHwPBCMode = r.WscHwPBCMode;
    d.WSC20Testbed = r.WSC20Testbed;
    d.BeaconLostTime = r.BeaconLostTime;
    d.LedCustMode = r.LedCustMode;
    d.KeepReconnectCnt = r.KeepReconnectCnt;
    d.ScanListByRssi = r.ScanListByRssi;
    d.LEDCtlBySW = r.LEDCtlBySW;
    d.LEDMode = r.LEDMode;
    d.LEDConfig = r.LEDConfig;
    d.LEDAct = r.LEDAct;
    d.LEDPolarity = r.LEDPolarity;
    d.ETxBfEn = r.ETxBfEn;
    d.ETxBfTimeout = r.ETxBfTimeout;
    d.ETxBfNonCompressedFeedback = r.ETxBfNonCompressedFeedback;
    d.OpMode = r.OpMode;
    d.AutoReconnect = r.AutoReconnect;
    d.NetworkType = r.NetworkType;
    d.AdhocOfdm = r.AdhocOfdm;
    d.AdhocNForceMulticastRate = r.AdhocNForceMulticastRate;
    d.Adhoc5GDisable = r.Adhoc5GDisable;
    d.AdhocN40MHzAllowed = r.AdhocN40MHzAllowed;
    d.AdhocN14Ch40MHzAllowed = r.AdhocN14Ch40MHzAllowed;
    d.PSMode = r.PSMode;
    d.RssiDelta = r.RssiDelta;
    d.LinkSpeedStatus = r.LinkSpeedStatus;
    d.LinkQualitySetting = r.LinkQualitySetting;
    d.Feature11n = r.Feature11n;
    d.SuppressScan = r.SuppressScan;
    // Converts seconds to units of 100 ns, so 5 becomes 50,000,000. The cast comes first because a
    // 32-bit product would overflow from 430 seconds on.
    d.StaBcnLostTime100ns = static_cast<uint64_t>(r.StaBcnLostTime) * 10'000'000ull;

    factCalResetCache(adapter);
    d.BssRepositAgeOutTime = r.BssidRepositTime;  // ScanAgeOutTime's value: it is read last

    // For this device the fifteen thresholds are fixed and the registry values are discarded. It
    // has to precede the array below, which reads the same fields.
    if (adapter->PciDeviceId == 0x3A43) {
        r.HLegacy11g = 0x80008;
        r.H11nBW20 = 0x200020;
        r.H11nBW40 = 0x400040;
        r.H11xBW20 = 0x480048;
        r.H11xBW40 = 0x900090;
        r.MLegacy11g = 0x40004;
        r.M11nBW20 = 0x100010;
        r.M11nBW40 = 0x200020;
        r.M11xBW20 = 0x300030;
        r.M11xBW40 = 0x400040;
        r.LLegacy11g = 0x30003;
        r.L11nBW20 = 0x80008;
        r.L11nBW40 = 0x100010;
        r.L11xBW20 = 0x180018;
        r.L11xBW40 = 0x200020;
    }
    // The order here fixes the row numbers of RateClassThreshold: high, medium, low, with five
    // classes in each.
    const uint32_t classes[RATE_CLASS_THRESHOLD_COUNT] = {
        r.HLegacy11g, r.H11nBW20,   r.H11nBW40, r.H11xBW20, r.H11xBW40,
        r.MLegacy11g, r.M11nBW20,   r.M11nBW40, r.M11xBW20, r.M11xBW40,
        r.LLegacy11g, r.L11nBW20,   r.L11nBW40, r.L11xBW20, r.L11xBW40};
    for (uint32_t i = 0; i < RATE_CLASS_THRESHOLD_COUNT; ++i) {
        // Each setting packs two thresholds, the upper half first: 0x480048 gives 0x48 and 0x48.
        d.RateClassThreshold[i][0] = static_cast<uint16_t>(classes[i] >> 16);
        d.RateClassThreshold[i][1] = static_cast<uint16_t>(classes[i] & 0xFFFF);
    }
    d.HSignal = r.HSignal;
    d.MSignal = r.MSignal;
    d.IdleThreshold = r.IdleThreshold;
    d.DynAdvLowThres = r.DynAdvLowThres;
    d.DynAdvHighThres = r.DynAdvHighThres;

    // Takes the bytes from the most significant down. The first two are raised to 100 when they
    // lie between 1 and 99, while 0 is kept: 0x5A78003C gives 90 raised to 100, then 120, 0 and
    // 60, the last unchanged because of its position.
    for (int i = 0; i < 4; ++i) {
        uint8_t b = static_cast<uint8_t>(r.TherAdm >> (24 - 8 * i));
        if (i < 2 && b >= 1 && b <= 99) b = 100;
        d.TherAdm[i] = b;
    }

    d.LastChannel = r.LastChannel;
    d.LastBand = r.LastBand;
}

// Has to run after the registry read, which decides MacOverride. An all-zero permanent address is
// replaced by the fallback prefix and three random bytes; since that is stored as the permanent
// address, a later call finds it set and keeps it. Port 0 receives the current address with or
// without an override.
NTSTATUS NdisCommonInitCheckMacAddress(AdapterContext* adapter) {
    if (adapter->MacOverride == 0) {
        static constexpr uint8_t kUnsetAddress[6] = {};
        if (std::memcmp(adapter->PermanentAddress, kUnsetAddress, 6) == 0) {
            std::memcpy(adapter->PermanentAddress, kFallbackOui, 3);
            for (int i = 3; i < 6; ++i) adapter->PermanentAddress[i] = NextRandomByte(adapter);
        }
        std::memcpy(adapter->CurrentAddress, adapter->PermanentAddress, 6);
    }
    if (Port0(adapter) != nullptr) std::memcpy(Port0(adapter)->MacAddress, adapter->CurrentAddress, 6);
    return STATUS_SUCCESS;
}

// Derives a further address from the current one; index 0 returns it unchanged. Other indexes set
// the locally administered bit and flip bits in the last two bytes: index 3 gives x = 0x30. The
// shift keeps the low four bits of the index, so 1 to 15 give distinct addresses and 17 repeats 1.
void Ndis6CommonGetNewMacAddress(AdapterContext* adapter, uint32_t, uint32_t index,
                                 uint8_t out[6]) {
    std::memcpy(out, adapter->CurrentAddress, 6);
    if (index == 0) return;
    uint8_t x = static_cast<uint8_t>((index << 4) & 0xFF);
    out[0] |= 0x02;
    out[4] ^= x;
    out[5] ^= x;
}

// Both lists start with two header words, and capacity counts the entries after them. out[0]
// receives the number written and out[1] the number available, so a caller can retry with more
// room: 5 types with capacity 3 give 3 and 5 and STATUS_BUFFER_OVERFLOW.
NTSTATUS Ndis6CommonQuerySupportedPhyTypes(AdapterContext* adapter, uint32_t capacity,
                                           std::span<uint32_t> out) {
    // The size is tested against 2 first and then reduced, because capacity + 2 could wrap for a
    // huge capacity.
    if (out.size() < 2 || out.size() - 2 < capacity) return STATUS_BUFFER_TOO_SMALL;
    const uint32_t* list = adapter->SupportedPhyTypeList;
    uint32_t listWords = adapter->SupportedPhyTypeListSize / sizeof(uint32_t);
    if (list == nullptr || listWords < 2) return STATUS_UNSUCCESSFUL;
    uint32_t count = list[0];
    // The count stored in the list is limited to the entries its allocation really holds.
    if (count > listWords - 2) count = listWords - 2;
    out[1] = count;
    uint32_t n = capacity < count ? capacity : count;
    for (uint32_t i = 0; i < n; ++i) out[2 + i] = list[2 + i];
    out[0] = n;
    return capacity < count ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

namespace {

constexpr uint32_t kFacpBufferSize = 276;
// Byte offset of the 32-bit Flags field in the ACPI fixed description table.
constexpr uint32_t kFacpFlagsOffset = 112;
// Bit 21 of that field, which ACPI defines as low-power S0 idle capable.
constexpr uint32_t kLowPowerS0IdleCapable = 0x200000;

}  // namespace

// Modern standby: the platform's fixed ACPI description table says whether
// it can idle in S0 at low power.
bool GetModStdbyCapabilityLaptop(AdapterContext* adapter) {
    uint8_t* buffer = nullptr;
    // A failure here or in the table query reads as "not capable", so the caller cannot tell a
    // missing table from a platform without the feature.
    if (ALLOC_MEM(adapter, &buffer, kFacpBufferSize, kPortTag) != STATUS_SUCCESS) return false;
    bool capable = false;
    uint32_t length = 0;
    NTSTATUS status = os::FirmwareTableAccessInitialize();
    if (status == STATUS_SUCCESS) {
        // "FACP" is the signature under which ACPI files the fixed description table.
        status = os::QuerySystemFirmwareTable(os::FIRMWARE_TABLE_PROVIDER_ACPI,
                                              os::AcpiTableId("FACP"),
                                              std::span<uint8_t>(buffer, kFacpBufferSize), &length);
    }
    // At least 116 bytes must have been returned; with a shorter table the flags would be read
    // from bytes the query did not fill.
    if (status == STATUS_SUCCESS && length >= kFacpFlagsOffset + 4) {
        uint32_t flags = 0;
        std::memcpy(&flags, buffer + kFacpFlagsOffset, sizeof(flags));
        capable = (flags & kLowPowerS0IdleCapable) != 0;
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "FACP table: 0x%08x, %u bytes",
                 static_cast<uint32_t>(status), length);
    }
    FreeMemoryWithMetaData(buffer, kFacpBufferSize);
    return capable;
}
