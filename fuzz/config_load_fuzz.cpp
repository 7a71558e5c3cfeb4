// Runs the configuration load on values taken from the input. Inputs whose
// first byte is below 0xF0 give text for the string rows and the numeric
// rows read from text, and an image path in the registry. Inputs from 0xF0
// on are a list of hostile values for any row of the table the load walks
// (each a row index, a type and a length: a string where a number is read,
// a number where a string is, strings of any length) and for the values it
// reads by absolute path (any registry type, any length). Every value must
// land in range, every slot within its capacity, no key left open.
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/ndiscommoninit_regtable.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "os/kernel/registry.h"
#include "os/ndis/config.h"

namespace {

const char16_t* const kNames[] = {u"NetworkAddress", u"CountryRegionString", u"CSSCode",
                                  u"VendorDesc",     u"WPSDevName",          u"BT_ServiceName",
                                  u"TxCnt",          u"BACapability",        u"LastChannel",
                                  u"CurrPhyMode"};
constexpr char16_t kService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvowlex";
constexpr char16_t kServiceParameters[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvowlex\\Parameters";
constexpr char16_t kBtService[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QVOBTFilterx64";

// The values the load reads by absolute path.
struct AbsoluteValue {
    const char16_t* Key;
    const char16_t* Name;
};
const AbsoluteValue kAbsolute[] = {
    {kFwLogAutologgerKey, u"FWToHost"}, {kBiosKey, u"BIOSVersion"},
    {kServiceParameters, u"FWBin"},     {kBtL0p4Key, u"BTL0P4Trig"},
    {kService, u"ImagePath"},           {kBtService, u"ImagePath"},
};
constexpr uint32_t kRegTypes[] = {REG_DWORD, REG_SZ, REG_BINARY, 0, 7, 11};

// A record: two bytes of row index (past the table: an absolute value), a
// type byte, a length byte, then the data.
void HostileValues(os::ConfigStore& store, const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 4 <= size;) {
        const uint32_t index = (uint32_t{data[i]} | uint32_t{data[i + 1]} << 8) %
                               (kRegistryParameterCount + std::size(kAbsolute));
        const uint8_t type = data[i + 2];
        const size_t length = std::min<size_t>(data[i + 3], size - i - 4);
        const uint8_t* bytes = data + i + 4;
        i += 4 + length;
        if (index >= kRegistryParameterCount) {
            const AbsoluteValue& v = kAbsolute[index - kRegistryParameterCount];
            os::Registry::SetRaw(v.Key, v.Name, kRegTypes[type % std::size(kRegTypes)],
                                 std::vector<uint8_t>(bytes, bytes + length));
            continue;
        }
        const char16_t* name = kRegistryParameterTable[index].Name;
        uint32_t number = 0;
        std::memcpy(&number, bytes, std::min<size_t>(length, 4));
        switch (type % 3) {
            case 0:
                store.Set(name, os::ConfigValue::Int(number));
                break;
            case 1:
                store.Set(name, os::ConfigValue::Hex(number));
                break;
            default: {
                std::u16string text;
                for (size_t k = 0; k + 1 < length; k += 2) {
                    text.push_back(static_cast<char16_t>(bytes[k] | bytes[k + 1] << 8));
                }
                // A length byte of 0xFF asks for a string far past any slot.
                if (data[i - length - 1] == 0xFF) text.append(4096, u'7');
                store.Set(name, os::ConfigValue::Str(text));
                break;
            }
        }
    }
}

void CheckLoaded(AdapterContext* adapter) {
    for (uint32_t i = 0; i < RegStr_Count; ++i) {
        const RegistryString& slot = adapter->RegistryStrings[i];
        if (slot.Length > kRegistryStringCapacity[i]) __builtin_trap();
    }
    if (adapter->Registry.TxCnt > 254) __builtin_trap();
    if (adapter->Registry.BACapability < 2) __builtin_trap();
    if (adapter->Registry.FWBin > 1) __builtin_trap();
    if (adapter->MacOverride != 0 && (adapter->CurrentAddress[0] & 1) != 0) __builtin_trap();
    if (!IsPlainServiceName(adapter->BtServiceName)) __builtin_trap();
    if (os::Registry::OpenKeyCount() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        NdisCommonSetDriverRegistryPath(kService);
        return true;
    }();
    (void)once;
    AdapterContext* adapter = nullptr;
    static uint8_t handleToken;
    if (NdisWdiAllocateAdapter(&handleToken, &adapter) != STATUS_SUCCESS) return 0;
    os::ConfigStore& store = os::AdapterConfig(adapter->MiniportAdapterHandle);
    store.Clear();
    os::Registry::Reset();

    if (size >= 1 && data[0] >= 0xF0) {
        HostileValues(store, data + 1, size - 1);
        NdisCommonInitNICReadRegParameters(adapter);
        CheckLoaded(adapter);
        NdisCommonReleaseAdapter(adapter);
        return 0;
    }

    // Fields separated by 0xFF bytes; each byte pair is one UTF-16 unit.
    size_t field = 0;
    std::u16string text;
    auto flush = [&] {
        if (field < std::size(kNames)) {
            store.Set(kNames[field], os::ConfigValue::Str(text));
        } else if (field == std::size(kNames)) {
            os::Registry::SetString(kService, u"ImagePath", text);
        }
        ++field;
        text.clear();
    };
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            flush();
            continue;
        }
        char16_t c = data[i];
        if (i + 1 < size && data[i] >= 0xF0) {
            c = static_cast<char16_t>(data[i] << 8 | data[i + 1]);
            ++i;
        }
        text.push_back(c);
    }
    flush();

    NdisCommonInitNICReadRegParameters(adapter);
    CheckLoaded(adapter);
    NdisCommonReleaseAdapter(adapter);
    return 0;
}
