// Registry values other components write, read by absolute path at run time:
// the generic read into a caller's buffer, the Bluetooth on/off state the
// firmware download asks for, the code-integrity state behind the DMA
// remapping value, and the Bluetooth filter's version and power table the
// private device hands to the tool. Every value may have any type and any
// length. No read writes past the buffer it was given, a handed-over version
// string stays terminated, derived states stay 0 or 1, and no key is left
// open.
//
// The input is a list of values: a byte picking the (key, name), a byte the
// type, a byte the length, then that many data bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_diag.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "fuzz/fuzz_driver.h"
#include "os/kernel/registry.h"

namespace {

struct Value {
    const char16_t* Key;
    const char16_t* Name;
};

const Value kValues[] = {
    {kHvciKey, u"Enabled"},
    {kBtStateKey, u"BTState"},
    {kBtParametersKey, u"FWVer"},
    {kBtPowerTableKey, u"device_mode"},
    {kBtPowerTableKey, u"normal_ble_default_tx_pwr"},
    {kBtPowerTableKey, u"normal_ble_default_tx_pwr_2m"},
    {kBtPowerTableKey, u"normal_ble_lr_s2"},
    {kBtPowerTableKey, u"normal_ble_lr_s8"},
    {kBtPowerTableKey, u"normal_br_edr_pwr_mode"},
    {kBtPowerTableKey, u"normal_edr_max_tx_pwr"},
    {kBtPowerTableKey, u"tablet_ble_default_tx_pwr"},
    {kBtPowerTableKey, u"tablet_ble_default_tx_pwr_2m"},
    {kBtPowerTableKey, u"tablet_ble_lr_s2"},
    {kBtPowerTableKey, u"tablet_ble_lr_s8"},
    {kBtPowerTableKey, u"tablet_br_edr_pwr_mode"},
    {kBtPowerTableKey, u"tablet_edr_max_tx_pwr"},
};

constexpr uint32_t kTypes[] = {REG_DWORD, REG_SZ, REG_BINARY, 0, 7, 11};
constexpr uint8_t kCanary = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzDriver* driver = new FuzzDriver;
    AdapterContext* adapter = driver->adapter;
    os::Registry::Reset();
    for (size_t i = 0; i + 3 <= size;) {
        const Value& v = kValues[data[i] % std::size(kValues)];
        const uint8_t typeByte = data[i + 1];
        const uint32_t type = typeByte < 0xF0 ? kTypes[typeByte % std::size(kTypes)] : typeByte;
        const size_t length = std::min<size_t>(data[i + 2], size - i - 3);
        os::Registry::SetRaw(v.Key, v.Name, type,
                             std::vector<uint8_t>(data + i + 3, data + i + 3 + length));
        i += 3 + length;
    }

    // The generic read, into buffers of every small size: nothing past them.
    for (const Value& v : kValues) {
        for (uint32_t outSize = 0; outSize <= 9; outSize += 3) {
            uint8_t out[16];
            std::memset(out, kCanary, sizeof out);
            GetHostRegistryValue(v.Key, v.Name, outSize == 0 ? nullptr : out, outSize);
            for (size_t k = outSize; k < sizeof out; ++k) {
                if (out[k] != kCanary) __builtin_trap();
            }
        }
    }

    uint8_t on = 0x55;
    if (GetRegistryBtOnOff(adapter, &on) == STATUS_SUCCESS && on > 1) __builtin_trap();

    adapter->Registry.DmaRemappingEn = 1;
    for (const bool atOpen : {true, false}) {
        os::Registry::ClearWrites();
        Ndis6CommonUpdateDmaRemapCompatible(adapter, atOpen);
        for (const os::RegistryWrite& w : os::Registry::Writes()) {
            if (w.name != u"DmaRemappingCompatible") continue;
            if (w.data.size() != 4 || w.data[0] > 1 || w.data[1] != 0) __builtin_trap();
        }
    }

    // What the private device hands the tool, into buffers with room behind.
    std::vector<uint8_t> version(255 + 16, kCanary);
    uint32_t written = 0, needed = 0;
    FuncGetFwVer(adapter, nullptr, version.data(), 255, &written, &needed);
    if (version[254] != 0) __builtin_trap();
    std::vector<uint8_t> table(104 + 16, kCanary);
    FuncGetBTPowerTable(adapter, nullptr, table.data(), 104, &written, &needed);
    for (size_t k = 255; k < version.size(); ++k) {
        if (version[k] != kCanary) __builtin_trap();
    }
    for (size_t k = 104; k < table.size(); ++k) {
        if (table[k] != kCanary) __builtin_trap();
    }
    if (os::Registry::OpenKeyCount() != 0) __builtin_trap();
    return 0;
}
