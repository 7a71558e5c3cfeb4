// Arbitrary bytes as the all-data record of the platform's SAR sensor
// block: the instance name is taken only from within the record, never
// past it, and a name it returns lies wholly inside it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "driver/hal/common/biossar_sensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto name = SarSensorInstanceName(std::span<const uint8_t>(data, size));
    if (name.has_value() && name->size() * 2 + 2 > size) std::abort();
    return 0;
}
