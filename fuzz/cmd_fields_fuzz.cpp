// Arbitrary bytes as a command the simulated firmware decodes into its named
// fields: the first byte picks the framing, the next two the command's id
// and extended id (the unified id's low byte), the rest is the payload. The
// decoders read with explicit offsets and counts from the payload; none may
// read past it or size a field from a count it does not hold.
#include <cstddef>
#include <cstdint>

#include "sim/firmware/cmd_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    sim::fw::Command c;
    c.framing = (data[0] & 1) != 0 ? sim::fw::Framing::Unified : sim::fw::Framing::Legacy;
    c.id = data[1];
    c.extendedId = data[2];
    c.payload.assign(data + 3, data + size);
    const auto fields = sim::fw::DecodeCommandFields(c);
    if (!fields.has_value()) return 0;
    for (const auto& [name, bytes] : fields->blobs) {
        (void)name;
        if (bytes.size() > c.payload.size()) {
            __builtin_trap();
        }
    }
    return 0;
}
