// The capture-record parsers with arbitrary input: an ICS log packet and ICS
// raw PHY data (both layouts). Nothing may crash; an accepted record fits
// its input, and the record built from it has exactly the announced size.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "driver/Common/diagcapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);

    uint16_t n = 0;
    if (DiagParseIcsLogPacket(input, &n) == STATUS_SUCCESS) {
        if (n > size) std::abort();
        std::vector<uint8_t> record(ICS_RECORD_HEAD_SIZE + n);
        uint32_t written = 0;
        if (DiagBuildIcsLogRecord(input, record, &written) != STATUS_SUCCESS ||
            written != record.size()) {
            std::abort();
        }
    }

    for (uint32_t shift : {0u, 4u}) {
        uint32_t value = 0;
        uint32_t words = 0;
        if (DiagParseIcsRawData(input, shift, &value, &words) != STATUS_SUCCESS) continue;
        if (words > ICS_RAW_BLOCK_WORDS || ICS_RAW_BLOCK_OFFSET + shift + 4 * words > size) {
            std::abort();
        }
        std::vector<uint8_t> record(ICS_RECORD_HEAD_SIZE + 4 * words);
        uint32_t written = 0;
        if (DiagBuildIcsRawRecord(input, shift, record, &written) != STATUS_SUCCESS ||
            written != record.size()) {
            std::abort();
        }
        // One byte short of the record is refused, not overrun.
        if (DiagBuildIcsRawRecord(input, shift, std::span(record).first(record.size() - 1),
                                  &written) == STATUS_SUCCESS) {
            std::abort();
        }
    }
    return 0;
}
