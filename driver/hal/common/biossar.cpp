// The platform power tables: evaluation through the ACPI driver below the
// adapter, the per-method checks of the answer and the bring-up reading.
#include "driver/hal/common/biossar.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/irql.h"
#include "os/kernel/verifier.h"
#include "os/platform/acpi.h"

namespace {

// Evaluates the platform's ACPI power methods through the device below the adapter and turns each
// package into a byte table that other code can index. Evaluate sends the request, and
// SarACPIGetPowerTable hands the answer to SarParseAcpiAnswer, which refuses it unless the
// signature, the element count and the element bounds hold. SarGetSarPwrTbl drives this method by
// method and records in the adapter's SarTables what was accepted. Order matters there: whether
// ZQCL was accepted decides which form of ZQDS and ZQGS is expected, so ZQCL has to be read before
// them.
constexpr uint32_t kAcpiTag = os::PoolTag("52ZQ");
constexpr uint32_t kOutputLength = 4096;
constexpr uint16_t kFinch = 0x3A44;

// The element count a method accepts for a buffer of `length` bytes.
NTSTATUS CheckRule(std::string_view m, uint8_t zqclValid, uint32_t count, uint32_t length) {
    // A package is head elements followed by n sets of size elements; n must be whole and lie
    // within lo to hi. Testing count < head first keeps the unsigned subtraction from wrapping.
    // For the short ZQDS, 18 elements give (18 - 6) / 6 = 2 sets and pass, while 20 leave a
    // remainder of 2 and are refused.
    auto sets = [&](uint32_t head, uint32_t size, uint32_t need, uint32_t lo, uint32_t hi) {
        if (length < need || count < head || (count - head) % size != 0) return false;
        const uint32_t n = (count - head) / size;
        return n >= lo && n <= hi;
    };
    bool ok = false;
    const bool cl = zqclValid != 0;
    if (m == "ZQDS") {
        // The long form has one more head element and 12 instead of 6 elements per set, so 1 to 8
        // sets mean 19 to 103 elements long, 12 to 54 short.
        ok = sets(cl ? 7 : 6, cl ? 12 : 6, cl ? ZQDS_LONG_LEN : ZQDS_SHORT_LEN, 1, 8);
    } else if (m == "ZQSS") {
        ok = sets(6, 11, ZQSS_LEN, 1, 8);
    } else if (m == "ZQGS") {
        // At least 3 sets are required: 21 to 46 elements in the short form, 28 to 63 in the long
        // one.
        ok = sets(cl ? 7 : 6, cl ? 7 : 5, cl ? ZQGS_LONG_LEN : ZQGS_SHORT_LEN, 3, 8);
    } else if (m == "ZQCC") {
        ok = length >= ZQCC_LEN && count == ZQCC_LEN;
    } else if (m == "ZQPL") {
        ok = length >= ZQPL_LEN && count <= ZQPL_LEN;
    } else if (m == "ZQCL") {
        // Three package lengths are accepted, 7 elements apart, so the count is kept beside the
        // table and handed to the channel plan with it.
        ok = length >= ZQCL_LEN && (count == 12 || count == 19 || count == 26);
    } else if (m == "ZQFG") {
        ok = length >= ZQFG_LEN && count <= ZQFG_LEN;
    } else if (m == "ZQAG") {
        ok = length >= ZQAG_LEN && count == ZQAG_LEN;
    } else if (m == "ZQAS" || m == "ZQSP") {
        ok = length >= ZQAS_LEN && count == ZQAS_LEN;
    } else if (m == "AD3C") {
        // The count is not restricted here: an empty package passes too, and a reader has to look
        // at the stored count before using the byte.
        ok = true;
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Tested before the answer is looked at, so an unknown name gives STATUS_UNSUCCESSFUL even with a
// malformed answer. A new method needs an entry here and a branch in CheckRule.
bool KnownMethod(std::string_view m) {
    static constexpr std::string_view kNames[] = {"ZQCC", "ZQPL", "ZQAG", "ZQAS", "ZQSP", "ZQCL",
                                                  "ZQFG", "AD3C", "ZQDS", "ZQSS", "ZQGS"};
    return std::find(std::begin(kNames), std::end(kNames), m) != std::end(kNames);
}

// Sends the evaluation and waits for it when the ACPI driver answers later:
// the buffers stay in use until it has completed.
NTSTATUS Evaluate(void* lower, std::string_view method, std::span<uint8_t> input,
                  std::span<uint8_t> output, uint32_t* returned) {
    ByteWriter w(input);
    w.U32(0, os::ACPI_EVAL_INPUT_SIGNATURE_EX);
    // The name follows the signature directly. The caller has zeroed the buffer, so the four
    // characters end in a terminator.
    for (size_t i = 0; i < method.size() && i < 4; ++i) w.U8(4 + i, static_cast<uint8_t>(method[i]));
    KEVENT done;
    KeInitializeEvent(&done, os::EventType::Notification, false);
    os::IO_STATUS_BLOCK io;
    NTSTATUS status = os::IoCallDriverDeviceControl(lower, os::IOCTL_ACPI_EVAL_METHOD_EX, false,
                                                    input, output, &done, &io);
    // The event and the status block live on this stack and belong to the request until it
    // completes, so returning earlier would let the completion write into a dead frame. The wait
    // has no timeout, and the final result is then in io.Status.
    if (status == STATUS_PENDING) {
        os::WaitForSingleObject(&done, nullptr);
        status = io.Status;
    }
    *returned = std::min<uint32_t>(io.Information, static_cast<uint32_t>(output.size()));
    // The returned length has been capped at the output size, so a span built from it stays inside
    // the buffer.
    return status;
}

void Trace(std::string_view method, NTSTATUS status) {
    // A string_view need not end in a terminator; the precision of 4 bounds the read, which relies
    // on names of four characters.
    DBGPRINT(DBG_INIT, DBG_LVL_WARN, "platform table %.4s: 0x%08x", method.data(),
             static_cast<uint32_t>(status));
}

// Reads one table into its copy; true when it was accepted.
bool Read(AdapterContext* adapter, std::string_view method, uint8_t* table, uint32_t length,
          uint16_t* count = nullptr) {
    uint32_t n = 0;
    const NTSTATUS status = SarACPIGetPowerTable(adapter, method, length, table, &n);
    if (status != STATUS_SUCCESS) {
        Trace(method, status);
        return false;
    }
    // The package may have more elements than the table has bytes, as with AD3C, so the kept count
    // is capped at what was stored.
    if (count != nullptr) *count = static_cast<uint16_t>(std::min(n, length));
    return true;
}

// The feature codes ZQFG names: at most as many as its answer holds.
uint32_t FeatureCodes(const SarPlatformTables& t, std::span<const uint8_t>* codes) {
    // Takes the smaller of the number the answer claims and the codes it carried: a claim of 5
    // with 3 elements behind it yields 3. The comparison keeps the subtraction from wrapping on an
    // answer too short to hold codes. The span points into t and lives no longer than it.
    const uint32_t held = t.ZqfgCount > ZQFG_CODES_AT ? t.ZqfgCount - ZQFG_CODES_AT : 0;
    const uint32_t n = std::min<uint32_t>(t.Zqfg[ZQFG_COUNT_AT], held);
    *codes = std::span<const uint8_t>(t.Zqfg + ZQFG_CODES_AT, n);
    return n;
}

bool HasCode(const SarPlatformTables& t, uint8_t code) {
    std::span<const uint8_t> codes;
    FeatureCodes(t, &codes);
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

NTSTATUS SarParseAcpiAnswer(std::string_view method, uint8_t zqclValid,
                            std::span<const uint8_t> answer, std::span<uint8_t> out,
                            uint32_t* count) {
    if (!KnownMethod(method)) return STATUS_UNSUCCESSFUL;
    ByteReader r(answer);
    // The signature at 0 and the element count at 8 are read first; a record too short for them
    // fails r.Ok() and is refused before out is touched.
    const uint32_t signature = r.U32(0);
    const uint32_t elements = r.U32(8);
    if (!r.Ok() || signature != os::ACPI_EVAL_OUTPUT_SIGNATURE) return STATUS_ACPI_INVALID_DATA;
    const NTSTATUS rule =
        CheckRule(method, zqclValid, elements, static_cast<uint32_t>(out.size()));
    if (rule != STATUS_SUCCESS) return rule;
    // Every element's header and data must lie within what was returned;
    // one that does not refuses the whole answer.
    size_t at = os::ACPI_EVAL_OUTPUT_HEAD;
    // Elements the package does not carry read as zero after this. A refusal in the loop below
    // leaves out partly filled, so only the status tells whether it may be used.
    std::fill(out.begin(), out.end(), uint8_t{0});
    // Walks the elements beyond out as well, because they count for the acceptance too. An
    // inflated count ends at the first header that lies outside the record.
    for (uint32_t i = 0; i < elements; ++i) {
        const uint16_t dataLength = r.U16(at + 2);
        if (!r.Ok() || dataLength == 0 || r.Bytes(at + 4, dataLength).size() != dataLength) {
            return STATUS_INVALID_PARAMETER;
        }
        // The data is little-endian, so its first byte is the lowest: 300 (0x12C) is stored as
        // 0x2C, which is 44. An integer with 4 data bytes then moves the position by 8.
        if (i < out.size()) out[i] = r.U8(at + 4);
        at += 4 + size_t{dataLength};
    }
    if (count != nullptr) *count = elements;
    return STATUS_SUCCESS;
}

NTSTATUS SarACPIGetPowerTable(AdapterContext* adapter, std::string_view method, uint32_t length,
                              uint8_t* buffer, uint32_t* count) {
    void* lower = adapter != nullptr ? NdisCommonHifGetLowerDeviceObject(adapter) : nullptr;
    if (lower == nullptr) return STATUS_SAR_NO_LOWER_DEVICE;
    if (buffer == nullptr) return STATUS_SAR_NO_MEMORY;
    // Evaluate may block on its event, so a call at a raised level is turned away before anything
    // is allocated.
    if (!os::VerifyIrqlAtMost(PASSIVE_LEVEL, "SarACPIGetPowerTable")) return STATUS_UNSUCCESSFUL;
    uint8_t* input = nullptr;
    uint8_t* output = nullptr;
    if (ALLOC_MEM(adapter, &input, os::ACPI_EVAL_INPUT_LENGTH, kAcpiTag) != STATUS_SUCCESS) {
        return STATUS_SAR_NO_MEMORY;
    }
    if (ALLOC_MEM(adapter, &output, kOutputLength, kAcpiTag) != STATUS_SUCCESS) {
        FreeMemoryWithMetaData(input, os::ACPI_EVAL_INPUT_LENGTH);
        return STATUS_SAR_NO_MEMORY;
    }
    std::memset(input, 0, os::ACPI_EVAL_INPUT_LENGTH);
    std::memset(output, 0, kOutputLength);
    uint32_t returned = 0;
    NTSTATUS status = Evaluate(lower, method, {input, os::ACPI_EVAL_INPUT_LENGTH},
                               {output, kOutputLength}, &returned);
    // Evaluate has waited for completion, so the request no longer uses the input and it can go
    // whatever the status. The output has to stay until it is parsed.
    FreeMemoryWithMetaData(input, os::ACPI_EVAL_INPUT_LENGTH);
    if (status == STATUS_SUCCESS) {
        uint32_t elements = 0;
        status = SarParseAcpiAnswer(method, adapter->SarTables.ZqclValid, {output, returned},
                                    {buffer, length}, &elements);
        if (status == STATUS_SUCCESS && count != nullptr) *count = elements;
        // The mapping reads the version from the adapter's own Zqgs, not from buffer, so the two
        // must be the same memory for the index to match the new table, as they are in
        // SarGetSarPwrTbl.
        if (status == STATUS_SUCCESS && method == "ZQGS") SarVersionCountryMapping(adapter);
    }
    FreeMemoryWithMetaData(output, kOutputLength);
    return status;
}

NTSTATUS SarGetSarPwrTbl(AdapterContext* adapter) {
    SarPlatformTables& t = adapter->SarTables;
    t.SensorCallbackRunning = 0;
    t.SensorClosing = 0;
    t.SensorOpenInProgress = 0;
    t.SensorMode = 1;

    if (Read(adapter, "ZQCC", t.Zqcc, ZQCC_LEN)) {
        t.ZqccFixedCountry = t.Zqcc[4];
        if (adapter->CountryConfigured == 0) {
            DomainSetPlatformCountry(adapter, static_cast<char>(t.Zqcc[5]),
                                     static_cast<char>(t.Zqcc[6]));
        }
        // A 1 in element 4 turns both country decisions off even when a configured country kept
        // the platform's letters from being used.
        if (t.Zqcc[4] == 1) {
            adapter->Registry.SmartCountryDecisionEn = 0;
            adapter->Registry.DynamicCountryDecisionEn = 0;
        }
    }
    if (Read(adapter, "ZQPL", t.Zqpl, ZQPL_LEN, &t.ZqplCount)) t.ZqplValid = 1;
    if (Read(adapter, "ZQAG", t.Zqag, ZQAG_LEN)) t.ZqagValid = 1;
    if (Read(adapter, "ZQAS", t.Zqas, ZQAS_LEN)) t.ZqasValid = 1;
    if (Read(adapter, "ZQSP", t.Zqsp, ZQSP_LEN)) t.ZqspValid = 1;
    if (Read(adapter, "ZQCL", t.Zqcl, ZQCL_LEN, &t.ZqclCount)) t.ZqclValid = 1;
    if (Read(adapter, "ZQFG", t.Zqfg, ZQFG_LEN, &t.ZqfgCount)) {
        if (HasCode(t, 0)) t.ZqfgCode0 = 1;
        // Code 1 only raises a setting of 0; any other registry value is kept.
        if (HasCode(t, 1) && adapter->Registry.Enable6GEnhance == 0) {
            adapter->Registry.Enable6GEnhance = 1;
        }
        if (HasCode(t, 4)) t.ZqfgCode4 = 1;
        if (HasCode(t, 8)) t.ZqfgCode8 = 1;
    }
    if (Read(adapter, "AD3C", t.Ad3c, AD3C_LEN, &t.Ad3cCount)) {
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "platform D3cold switch %u", t.Ad3c[0]);
    }
    if (t.ZqclValid == 0) {
        // ZQSS is tried only when ZQDS is refused. An accepted ZQDS whose enable byte is 0 does
        // not bring it in, and with ZQCL present ZQSS is not evaluated.
        if (Read(adapter, "ZQDS", t.Zqds, ZQDS_SHORT_LEN, &t.ZqdsCount)) {
            t.ZqdsEnable = t.Zqds[4];
        } else if (Read(adapter, "ZQSS", t.Zqss, ZQSS_LEN, &t.ZqssCount)) {
            t.ZqssEnable = t.Zqss[4];
        }
        if (Read(adapter, "ZQGS", t.Zqgs, ZQGS_SHORT_LEN, &t.ZqgsCount)) t.ZqgsValid = 1;
    } else {
        if (Read(adapter, "ZQDS", t.Zqds, ZQDS_LONG_LEN, &t.ZqdsCount)) t.ZqdsEnable = t.Zqds[4];
        if (Read(adapter, "ZQGS", t.Zqgs, ZQGS_LONG_LEN, &t.ZqgsCount)) t.ZqgsValid = 1;
    }
    // The channel plan reads the regulatory part of the tables.
    DomainSetPlatformRegulatory(adapter, std::span<const uint8_t>(t.Zqcl, t.ZqclCount),
                                t.ZqclValid, t.ZqfgCode0);
    return STATUS_SUCCESS;
}

uint8_t SarGetBrixEthMode(AdapterContext* adapter) {
    SarPlatformTables& t = adapter->SarTables;
    t.SensorCallbackRunning = 0;
    t.SensorClosing = 0;
    t.SensorOpenInProgress = 0;
    t.SensorMode = 1;
    // Only the value 2 is settled here. Each path below replaces it with 0 or 1, so a second call
    // ends at this line.
    if (adapter->Registry.EthernetDetection != 2) return 0;
    if (adapter->PciDeviceId != kFinch) {
        adapter->Registry.EthernetDetection = 1;
        return 0;
    }
    // The scratch copy leaves the adapter's ZQFG table and code flags as they are. Its count must
    // be set before HasCode, which bounds its search by it. A failed read is treated like a
    // missing code 9.
    SarPlatformTables scratch;
    uint16_t n = 0;
    bool nine = false;
    if (Read(adapter, "ZQFG", scratch.Zqfg, ZQFG_LEN, &n)) {
        scratch.ZqfgCount = n;
        nine = HasCode(scratch, 9);
    }
    adapter->Registry.EthernetDetection = nine ? 1 : 0;
    return 0;
}

void AcpiReadD3Switches(AdapterContext* adapter, uint8_t* ad3cEnable, uint8_t* features,
                        uint32_t* count, uint32_t capacity) {
    const SarPlatformTables& t = adapter->SarTables;
    *ad3cEnable = t.Ad3cCount != 0 ? t.Ad3c[0] : 0;
    std::span<const uint8_t> codes;
    // Codes beyond capacity are dropped. With a null features pointer nothing is copied and the
    // reported count is 0, even if the table holds codes.
    const uint32_t n = std::min(FeatureCodes(t, &codes), capacity);
    if (n != 0 && features != nullptr) std::memcpy(features, codes.data(), n);
    *count = features != nullptr ? n : 0;
}
