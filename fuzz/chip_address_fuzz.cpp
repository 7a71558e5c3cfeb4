// Chip address translation, the register-access watch, the channel geometry
// and the SMBIOS product-name match with arbitrary input: nothing may crash,
// a translated address stays inside its window, a frequency stays a whole
// number of MHz within the bands.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/hal/chips/heron.h"
#include "driver/hal/chips/kestrel.h"
#include "driver/hal/chips/osprey.h"
#include "driver/hal/chips/wren.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/phycfg.h"

namespace {

// Takes the first four input bytes as one number and uses it twice: as an address tried against
// four chips' maps, then cut into bytes as channel arguments. What follows those bytes becomes the
// product name for the pre-download init. An offset, frequency or location out of range aborts.
// The adapter is built once and kept between inputs.
struct Map {
    std::span<const ChipAddressMapRow> Rows;
    uint32_t DirectLimit;
};

// Short input leaves the remaining bytes zero: on a little-endian host 34 12 gives 0x1234. The
// caller's pointer and size move past what was taken.
uint32_t Take32(const uint8_t*& data, size_t& size) {
    uint32_t value = 0;
    const size_t n = size < 4 ? size : 4;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Map maps[] = {{OspreyChipAddressMap(), OSPREY_DIRECT_LIMIT},
                               {HeronChipAddressMap(), HERON_DIRECT_LIMIT},
                               {WrenChipAddressMap(), WREN_DIRECT_LIMIT},
                               {KestrelChipAddressMap(), KESTREL_DIRECT_LIMIT}};
    static AdapterContext* adapter = [] {
        auto* a = new AdapterContext{};
        a->PciDeviceId = PCI_DEVICE_ID_KESTREL;
        HalSelectChipByDeviceId(a);
        a->ChipOps.GetFwSyncValue = [](AdapterContext*) { return 3u; };
        a->Registry.EnablePcieSwitch = 1;
        return a;
    }();

    const uint32_t address = Take32(data, size);
    for (const Map& map : maps) {
        uint32_t offset = 0;
        if (HalTranslateByMap(map.Rows, map.DirectLimit, address, &offset) &&
            address >= map.DirectLimit) {
            bool inside = false;
            for (const ChipAddressMapRow& row : map.Rows) {
                // Unsigned subtraction checks both ends at once: with base 0x1000 and size 0x100,
                // 0x10FF gives 0xFF and matches, while 0x0FFF wraps to a huge value and does not.
                if (address - row.ChipBase < row.Size) {
                    inside = offset - row.WindowOffset < row.Size;
                    break;
                }
            }
            if (!inside) std::abort();
        }
        HalWatchRegisterAddress(map.Rows, map.DirectLimit, address);
    }

    const uint8_t primary = static_cast<uint8_t>(address);
    const uint8_t centre = static_cast<uint8_t>(address >> 8);
    const uint8_t kind = static_cast<uint8_t>(address >> 16);
    uint32_t khz = 0;
    GetCentralChFreqByPrimaryCh(nullptr, primary, kind & 1, centre, &khz);
    // A khz left at 0 aborts here too.
    if (khz % 1000 != 0 || khz < 1000000 || khz > 9000000) std::abort();
    // 0xEE marks a location the call did not write, which is accepted.
    uint8_t location = 0xEE;
    GetPrimaryChannelLocation(nullptr, primary, kind >> 1, centre, &location);
    if (location != 0xEE && location > 7) std::abort();

    // Cleared first so that a shorter name does not keep the tail of the previous input's.
    std::memset(adapter->SmbiosStrings[0], 0, sizeof(adapter->SmbiosStrings[0]));
    std::memcpy(adapter->SmbiosStrings[0], data, size < 64 ? size : 64);
    HalPreFirmwareDownloadInit(adapter);
    return 0;
}
