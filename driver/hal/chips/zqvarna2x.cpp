#include "driver/hal/chips/zqvarna2x.h"

#include "driver/hal/common/hal.h"

NTSTATUS AsicVarna2xReadChipId(AdapterContext* adapter) {
    static constexpr ChipIdRegs kRegs{0x7C00E260, 0x18007001, 0xE0200, 0xE0020, {}};
    return HalReadChipIdThroughRemap(adapter, kRegs);
}
