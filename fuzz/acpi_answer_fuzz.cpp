// Arbitrary bytes as the output of an ACPI evaluation: the first byte picks
// the method and whether ZQCL is valid, the rest is what the ACPI driver
// returned. The parser may refuse, but never reads past the answer (the
// answer is handed over in a buffer of exactly its size), never writes past
// the table's copy, and an accepted answer keeps to its method's rule.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "driver/hal/common/biossar.h"
#include "driver/hal/common/biossar_types.h"

namespace {

struct Method {
    std::string_view name;
    uint32_t length;
};
constexpr Method kMethods[] = {{"ZQCC", ZQCC_LEN}, {"ZQPL", ZQPL_LEN},       {"ZQAG", ZQAG_LEN},
                               {"ZQAS", ZQAS_LEN}, {"ZQSP", ZQSP_LEN},       {"ZQCL", ZQCL_LEN},
                               {"ZQFG", ZQFG_LEN}, {"AD3C", AD3C_LEN},       {"ZQDS", ZQDS_LONG_LEN},
                               {"ZQSS", ZQSS_LEN}, {"ZQGS", ZQGS_SHORT_LEN}, {"ZQXX", 16}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Method& m = kMethods[(data[0] & 0x7F) % std::size(kMethods)];
    const uint8_t zqcl = data[0] >> 7;
    const size_t n = size - 1;
    auto answer = std::make_unique<uint8_t[]>(n);
    for (size_t i = 0; i < n; ++i) answer[i] = data[1 + i];
    // The copy with a guard byte after it.
    auto table = std::make_unique<uint8_t[]>(m.length + 1);
    table[m.length] = 0xA5;
    uint32_t count = 0;
    const NTSTATUS status =
        SarParseAcpiAnswer(m.name, zqcl, {answer.get(), n}, {table.get(), m.length}, &count);
    if (table[m.length] != 0xA5) std::abort();
    if (status == STATUS_SUCCESS) {
        if (m.name == "ZQXX") std::abort();
        // Every accepted element has at least its four-byte head and a byte.
        if (m.name != "AD3C" && count > m.length) std::abort();
        if (n < 12 + 5 * size_t{count}) std::abort();
    }
    return 0;
}
