// Configuration load: the walk of the registry parameter table, the values
// read by absolute path, the operating values derived from them, and the MAC
// address rules.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr char16_t kDefaultBtServiceName[] = u"QVOBTFilterx64";
inline constexpr char16_t kDefaultFwDirectory[] = u"\\SystemRoot\\System32\\drivers";
inline constexpr char kDefaultVendorDesc[] = "IEEE 802.11n Wireless Card.";
inline constexpr char kDefaultWpsDeviceName[] = "Tarvin Client";
inline constexpr uint16_t kDefaultCountryCode = 0x5553;
inline constexpr uint16_t kDefaultCustomerCode = 0x30;  // "0"
inline constexpr uint8_t kFallbackOui[3] = {0x02, 0x5A, 0x11};
inline constexpr uint32_t kMaxServiceNameChars = 64;

inline constexpr char16_t kFwLogAutologgerKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\WMI\\Autologger\\QVOWLFW";
inline constexpr char16_t kBiosKey[] = u"\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS";
inline constexpr char16_t kBtL0p4Key[] =
    u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\qvowlex\\Parameters\\BTL0P4";
// BIOS versions of the platform family whose battery-life tuning is turned off.
inline constexpr char16_t kBatteryQuirkBiosPrefix[] = u"QB7N";

// The driver's service key as the framework reported it at load.
void NdisCommonSetDriverRegistryPath(const char16_t* path);
const char16_t* NdisCommonDriverRegistryPath();

// Walks the table, reads the absolute-path values and derives the operating
// values. Returns the configuration open's status when the open fails,
// STATUS_UNSUCCESSFUL when a mandatory value is absent, otherwise 0.
NTSTATUS NdisCommonInitNICReadRegParameters(AdapterContext* adapter);
void NdisCommonInitCopyRegistryToDriverDefaultSetting(AdapterContext* adapter);

// Reads one value of an absolute key path into out (at most outSize bytes).
// Every failed step, the second (data) query included, returns its status.
NTSTATUS GetHostRegistryValue(const char16_t* keyPath, const char16_t* valueName, void* out,
                              uint32_t outSize);
// As above; also reports the value's data length (0 when it could not be read).
NTSTATUS GetRegistryValueCommon(const char16_t* valueName, uint32_t* outLength, void* out,
                                uint32_t outSize, const char16_t* keyPath);

void NdisCommonQueryDebugFWPath(AdapterContext* adapter);

NTSTATUS NdisCommonInitCheckMacAddress(AdapterContext* adapter);
void Ndis6CommonGetNewMacAddress(AdapterContext* adapter, uint32_t unused, uint32_t index,
                                 uint8_t out[6]);
// Copies the supported PHY type list into out: {number of entries, total,
// entries...}. out must hold 2 + capacity words.
NTSTATUS Ndis6CommonQuerySupportedPhyTypes(AdapterContext* adapter, uint32_t capacity,
                                           std::span<uint32_t> out);

uint8_t HexDigitValue(char c);
// Two hex characters per byte, high nibble first; false when text is short
// or holds a non-hex character (out is then left unchanged).
bool HexStringToBytes(std::string_view text, uint8_t* out, uint32_t count);

// The channel for an adapter in access-point operation mode: from the
// adapter's channel list, with time as the random source. An empty list,
// or a 5 GHz choice with no 5 GHz entry, answers fallback.
uint8_t NdisCommonInitChooseApChannel(std::span<const uint8_t> channels, uint8_t channelMode,
                                      uint64_t time, uint8_t fallback);

// Whether the platform supports modern standby (laptop power model); false
// until the platform power query is in place.
bool GetModStdbyCapabilityLaptop(AdapterContext* adapter);

// A service key name: letters, digits and '_' only, 1 to 64 characters.
bool IsPlainServiceName(std::u16string_view name);
// The drivers directory itself or a directory below it, with no empty, "."
// or ".." component: the only places firmware images are read from.
bool NdisCommonIsDriversDirectory(std::u16string_view dir);

// A string row's text (empty when absent).
std::u16string_view RegistryStringValue(const AdapterContext* adapter, RegistryStringSlot slot);
