// Arbitrary bytes as the raw SMBIOS data record the platform's WMI class
// answers: the structure walk never leaves the record (handed over in a
// buffer of exactly its size), and every string it takes fits its field
// with the field's terminating zero.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/hal/common/biossar_smbios.h"
#include "driver/platform/ndiscommon/adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One adapter record for every input (it is large): the walk writes only
    // its strings, cleared before each input.
    static const auto adapter = std::make_unique<AdapterContext>();
    std::memset(adapter->SmbiosStrings, 0, sizeof(adapter->SmbiosStrings));
    auto record = std::make_unique<uint8_t[]>(size);
    if (size != 0) std::memcpy(record.get(), data, size);
    SmBiosSysInfoType(adapter.get(), {record.get(), size});
    SmBiosProcessorInfoType(adapter.get(), {record.get(), size});
    for (const auto& field : adapter->SmbiosStrings) {
        if (strnlen(field, SMBIOS_FIELD_SIZE) >= SMBIOS_FIELD_SIZE) std::abort();
    }
    return 0;
}
