// The CSI event parser with arbitrary payloads: nothing may crash; an
// accepted event gives a record of exactly the announced 5 + T bytes under
// every option and processing mode, and one byte less is refused.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "driver/Common/diagcapture_csi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    auto work = std::make_unique<CsiWorkRecord>();
    if (CsiParseEvent(input, work.get()) != STATUS_SUCCESS) {
        if (work->SampleCount != 0 || work->Value[0] != 0) std::abort();  // cleared
        return 0;
    }
    if (work->SampleCount > CSI_SAMPLES_MAX || work->ListCount > CSI_LIST_WORDS_MAX) std::abort();
    for (uint32_t mode = 0; mode <= 2; ++mode) {
        CsiWorkRecord copy = *work;
        if (mode != 0) ProcessCsiSubcarrierMask(&copy);
        if (mode == 2) ProcessCsiSubcarrierOrder(&copy);
        for (uint32_t options = 0; options < 4; ++options) {
            const uint32_t t = CsiRecordEntriesLength(copy.SampleCount, copy.ListCount, options);
            std::vector<uint8_t> out(CSI_RECORD_HEAD + t);
            uint32_t written = 0;
            if (CsiBuildRecord(copy, options, 0, out, &written) != STATUS_SUCCESS ||
                written != out.size() || out.size() > CSI_RECORD_MAX) {
                std::abort();
            }
            if (CsiBuildRecord(copy, options, 0, std::span(out).first(out.size() - 1), &written) ==
                STATUS_SUCCESS) {
                std::abort();
            }
        }
    }
    return 0;
}
