// Runs the configuration load on values taken from the input: text for the
// string rows and the numeric rows read from text, and an image path in the
// registry. Every value must land in range, every slot within its capacity.
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "os/kernel/registry.h"
#include "os/ndis/config.h"

namespace {

const char16_t* const kNames[] = {u"NetworkAddress", u"CountryRegionString", u"CSSCode",
                                  u"VendorDesc",     u"WPSDevName",          u"BT_ServiceName",
                                  u"TxCnt",          u"BACapability",        u"LastChannel",
                                  u"CurrPhyMode"};
constexpr char16_t kService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvowlex";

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
    for (uint32_t i = 0; i < RegStr_Count; ++i) {
        if (adapter->RegistryStrings[i].Length > kRegistryStringCapacity[i]) __builtin_trap();
    }
    if (adapter->Registry.TxCnt > 254) __builtin_trap();
    if (adapter->Registry.BACapability < 2) __builtin_trap();
    if (adapter->MacOverride != 0 && (adapter->CurrentAddress[0] & 1) != 0) __builtin_trap();
    if (!IsPlainServiceName(adapter->BtServiceName)) __builtin_trap();
    NdisCommonReleaseAdapter(adapter);
    return 0;
}
