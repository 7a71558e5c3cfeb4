// Feeds arbitrary bytes to every WDI message's Parse (the nested capability
// containers included), and to a shape with every flat field kind. A parse
// that succeeds must generate TLVs that parse back to the same record; every
// allocation must be released by Cleanup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/kernel/pool.h"
#include "os/wdi/message.h"
#include "os/wdi/tlv.h"
#include "tests/support/tlv_shape.h"

namespace {

using namespace os::wdi;

using tlvshape::kShape;

// Records compared field by field: arrays by their contents, containers
// and container lists by their nested records.
bool SameRecord(const TlvMessage& m, const uint8_t* a, const uint8_t* b) {
    if (m.HasPresence() && std::memcmp(a, b, 4) != 0) return false;
    for (const auto& f : m.Fields) {
        switch (f.Kind) {
        case TlvFieldKind::Value:
            if (std::memcmp(a + f.Offset, b + f.Offset, f.Size) != 0) return false;
            break;
        case TlvFieldKind::Container:
            if (!SameRecord(*f.Nested, a + f.Offset, b + f.Offset)) return false;
            break;
        case TlvFieldKind::Array:
        case TlvFieldKind::ContainerList: {
            TlvArray x, y;
            std::memcpy(&x, a + f.Offset, sizeof(x));
            std::memcpy(&y, b + f.Offset, sizeof(y));
            if (x.Count != y.Count) return false;
            if (x.Count == 0) break;
            if (f.Kind == TlvFieldKind::Array) {
                if (std::memcmp(x.Elements, y.Elements, size_t{x.Count} * f.Size) != 0) return false;
                break;
            }
            for (uint32_t i = 0; i < x.Count; ++i) {
                if (!SameRecord(*f.Nested, static_cast<const uint8_t*>(x.Elements) + i * f.Size,
                                static_cast<const uint8_t*>(y.Elements) + i * f.Size)) {
                    return false;
                }
            }
            break;
        }
        }
    }
    return true;
}

void Exercise(const TlvMessage& m, const uint8_t* data, size_t size) {
    std::vector<uint8_t> record(m.RecordSize), again(m.RecordSize);
    if (TlvParse(m, {data, size}, nullptr, record.data(), record.size()) != STATUS_SUCCESS) return;
    uint8_t* out = nullptr;
    uint32_t length = 0;
    if (TlvGenerate(m, record.data(), nullptr, &out, &length) != STATUS_SUCCESS) std::abort();
    if (TlvParse(m, {out, length}, nullptr, again.data(), again.size()) != STATUS_SUCCESS) {
        std::abort();
    }
    if (!SameRecord(m, record.data(), again.data())) std::abort();
    TlvFreeGenerated(out);
    TlvCleanup(m, record.data());
    TlvCleanup(m, again.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WdiMessageHeader header;
    ReadMessageHeader(std::span<const uint8_t>(data, size), &header);
    for (const TlvMessage* m : TlvAllMessages()) Exercise(*m, data, size);
    Exercise(kShape, data, size);
    if (os::PoolOutstandingBlocks() != 0) std::abort();
    return 0;
}
