// Arbitrary bytes as the platform's fixed ACPI description table: the
// modern-standby check reads its flags only from a table long enough to
// hold them and never past the driver's buffer, and frees what it took.
#include <cstdint>
#include <vector>

#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "fuzz/fuzz_driver.h"
#include "os/platform/fwtable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzDriver driver;
    os::fwtable::SetTable(os::FIRMWARE_TABLE_PROVIDER_ACPI, os::AcpiTableId("FACP"),
                          std::vector<uint8_t>(data, data + size));
    (void)GetModStdbyCapabilityLaptop(driver.adapter);
    os::fwtable::Clear();
    return 0;
}
