// The run-time calibration file parser with arbitrary bytes: nothing may
// crash or read past the file, a refused file is reported as such, and
// every record taken stays within its fields.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "driver/hal/common/hal_factcal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto cache = std::make_unique<FactCalCache>();
    const NTSTATUS status = factCalParseFile(cache.get(), {data, size});
    if (status != STATUS_SUCCESS && status != STATUS_INVALID_IMAGE_FORMAT) std::abort();
    if (cache->WriteIndex > FACTCAL_RECORD_COUNT) std::abort();
    for (const FactCalRecord& r : cache->Records) {
        if (r.ItemCount > FACTCAL_HEADER_ITEMS || r.DataLength > FACTCAL_DATA_BYTES) std::abort();
    }
    if (status == STATUS_SUCCESS) {
        // A file that parsed can be written back.
        auto out = std::make_unique<uint8_t[]>(FACTCAL_FILE_MAX);
        const uint32_t length = factCalBuildFile(*cache, {out.get(), FACTCAL_FILE_MAX});
        if (length == 0) std::abort();
    }
    return 0;
}
