/*
 * Turns one CSI event into one binary record and appends it to the CSI log. ProcessCSIDataEvent
 * has the TLVs parsed into a work record, lets the configured mode blank or reorder the samples,
 * builds the output record and writes it. The work record and the output buffer live in the
 * adapter and are reused by each event, so two events must not be processed at the same time.
 * Blanking has to come before reordering, because it expects DC at index 0. The write happens only
 * at PASSIVE_LEVEL.
 */
#include "driver/Common/diagcapture_csi.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/diagcapture.h"
#include "driver/Common/recv.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/files.h"
#include "os/kernel/irql.h"

namespace {

constexpr uint32_t kHeaderLength = sizeof(LegacyEventHeader);
constexpr uint32_t kMacTlvLength = 8;
constexpr uint32_t kListBytesMax = 4 * CSI_LIST_WORDS_MAX;

// Besides naming the tags that carry one 32-bit word, the list bounds the index into Value:
// TakeTlv stores by tag, and 20 is the highest one accepted. A new tag here needs a slot in that
// array.
bool SingleWordTag(uint32_t tag) {
    switch (tag) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 8: case 9: case 11:
        case 12: case 15: case 16: case 17: case 18: case 19: case 20:
            return true;
        default:
            return false;
    }
}

// Applies one TLV; false when its value fails the tag's check.
bool TakeTlv(CsiWorkRecord* r, uint32_t tag, std::span<const uint8_t> value) {
    ByteReader v(value);
    if (SingleWordTag(tag)) {
        if (value.size() != 4) return false;
        const uint32_t word = v.U32(0);
        r->Value[tag] = word;
        if (tag == CSI_TLV_SAMPLE_COUNT) r->SampleCount = word;
        if (tag == CSI_TLV_FORMAT) {
            // The word holds two fields: 0x00050004 gives Format 4 and FormatValue 5.
            r->Format = static_cast<uint8_t>(word);
            r->FormatValue = static_cast<uint16_t>(word >> 16);
        }
        // Ends the loop in CsiParseEvent, so any TLVs after this one are not read.
        if (tag == CSI_TLV_LAST) r->Complete = 1;
        return true;
    }
    switch (tag) {
        case CSI_TLV_I:
        case CSI_TLV_Q: {
            // The count is tested here only if its tag came before the samples; CsiParseEvent
            // tests it again at the end for the other order.
            if (r->SampleCount > CSI_SAMPLES_MAX || value.size() > CSI_SAMPLE_BYTES_MAX) return false;
            int16_t* samples = tag == CSI_TLV_I ? r->I : r->Q;
            // Clearing the whole array first means that a short value, or a second one for the
            // same tag, leaves no earlier samples behind.
            std::fill_n(samples, CSI_SAMPLES_MAX, int16_t{0});
            // An odd last byte is ignored: 7 bytes give 3 samples.
            for (size_t k = 0; k < value.size() / 2; ++k) {
                samples[k] = static_cast<int16_t>(v.U16(2 * k));
            }
            return true;
        }
        case CSI_TLV_MAC:
            if (value.size() != kMacTlvLength) return false;
            std::memcpy(r->Mac, value.data(), sizeof(r->Mac));
            return true;
        case CSI_TLV_LIST_A:
        case CSI_TLV_LIST_B: {
            if (value.size() > kListBytesMax) return false;
            uint32_t* list = tag == CSI_TLV_LIST_A ? r->ListA : r->ListB;
            std::fill_n(list, CSI_LIST_WORDS_MAX, 0u);
            const uint32_t words = static_cast<uint32_t>(value.size() / 4);
            for (uint32_t k = 0; k < words; ++k) list[k] = v.U32(4 * k);
            // List A alone sets the count, and CsiBuildRecord writes both lists with it. A shorter
            // list B is therefore filled up with zeros, and a longer one is cut.
            if (tag == CSI_TLV_LIST_A) r->ListCount = words;
            return true;
        }
        default:
            return true;  // a tag this driver does not know is skipped
    }
}

// Writes one record entry {u8 tag, u16 length, value}; returns the next offset.
size_t Entry(ByteWriter& w, size_t at, uint8_t tag, std::span<const uint8_t> value) {
    w.U8(at, tag);
    w.U16(at + 1, static_cast<uint16_t>(value.size()));
    w.Bytes(at + CSI_ENTRY_HEAD, value);
    return at + CSI_ENTRY_HEAD + value.size();
}

// Keeps only the low 8 bits of the value, so 0x1234 is written as 0x34.
size_t ByteEntry(ByteWriter& w, size_t at, uint8_t tag, uint32_t value) {
    const uint8_t b = static_cast<uint8_t>(value);
    return Entry(w, at, tag, {&b, 1});
}

size_t WordEntry(ByteWriter& w, size_t at, uint8_t tag, uint32_t value) {
    uint8_t b[4];
    ByteWriter(b).U32(0, value);
    return Entry(w, at, tag, b);
}

size_t WordsEntry(ByteWriter& w, size_t at, uint8_t tag, const uint32_t* words, uint32_t count) {
    w.U8(at, tag);
    w.U16(at + 1, static_cast<uint16_t>(4 * count));
    for (uint32_t k = 0; k < count; ++k) w.U32(at + CSI_ENTRY_HEAD + 4 * k, words[k]);
    return at + CSI_ENTRY_HEAD + 4 * count;
}

size_t SamplesEntry(ByteWriter& w, size_t at, uint8_t tag, const int16_t* samples, uint32_t count) {
    w.U8(at, tag);
    w.U16(at + 1, static_cast<uint16_t>(2 * count));
    for (uint32_t k = 0; k < count; ++k) {
        w.U16(at + CSI_ENTRY_HEAD + 2 * k, static_cast<uint16_t>(samples[k]));
    }
    return at + CSI_ENTRY_HEAD + 2 * count;
}

// Both ends are included. A first beyond last clears nothing, which the mask relies on: with no
// nulls around DC it asks for n to n - 1.
void ClearRange(CsiWorkRecord* r, uint32_t first, uint32_t last) {
    for (uint32_t k = first; k <= last && k < CSI_SAMPLES_MAX; ++k) r->I[k] = r->Q[k] = 0;
}

}  // namespace

NTSTATUS CsiParseEvent(std::span<const uint8_t> payload, CsiWorkRecord* record) {
    *record = CsiWorkRecord{};
    ByteReader r(payload);
    size_t at = 0;
    // The subtraction cannot wrap, since at only moves past a TLV found to lie inside the payload.
    // Left-over bytes too few for a head are ignored, and reaching the end without the last tag
    // still counts as success.
    while (payload.size() - at >= CSI_TLV_HEAD && record->Complete == 0) {
        const uint32_t tag = r.U32(at);
        const uint32_t length = r.U32(at + 4);
        // The bounds are tested before the value is taken. One refused TLV resets the whole
        // record, so a caller does not see half-filled data.
        if (!r.Has(at + CSI_TLV_HEAD, length) ||
            !TakeTlv(record, tag, r.Bytes(at + CSI_TLV_HEAD, length))) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "CSI tag %u of %u bytes refused at %zu", tag, length,
                     at);
            *record = CsiWorkRecord{};
            return STATUS_INVALID_PARAMETER;
        }
        at += CSI_TLV_HEAD + length;
    }
    // The record carries M samples of each array: a count the arrays cannot
    // hold is refused even when no samples followed it.
    if (record->SampleCount > CSI_SAMPLES_MAX) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "CSI sample count %u refused", record->SampleCount);
        *record = CsiWorkRecord{};
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Gives 64, 128, 256 or 512 for codes 0 to 3, and 0 for anything else, which callers treat as
// unknown.
uint32_t CsiFftSize(uint32_t bandwidth) { return bandwidth <= 3 ? 64u << bandwidth : 0; }

void ProcessCsiSubcarrierMask(CsiWorkRecord* record) {
    const uint32_t n = CsiFftSize(record->Value[CSI_TLV_BANDWIDTH]);
    if (n == 0 || record->Format == 0) return;
    // Highest used sub-carrier on each side and the nulls around DC, per
    // width: 20 MHz legacy frames use +-26, the others +-28; 40 and 80 MHz
    // leave +-1 empty around DC, 160 MHz +-5 and the middle of each 80 MHz
    // half (+-126 .. +-130). Format 4 frames keep one more null each side.
    struct Layout {
        uint32_t Edge;
        uint32_t Dc;
    };
    static constexpr Layout kLayouts[] = {{28, 0}, {58, 1}, {122, 1}, {250, 5}};
    // The index is in range because a non-zero n means a bandwidth code of 3 or less.
    Layout layout = kLayouts[record->Value[CSI_TLV_BANDWIDTH]];
    if (n == 64 && record->Format == 1) layout.Edge = 26;
    if (n > 64 && record->Format == 4) layout.Dc += 1;
    // Index 0 is DC, low indexes are the positive side and n - k stands for -k. For 20 MHz and
    // format 1, this clears 0 and then 27 to 37, leaving 1 to 26 and 38 to 63. For 80 MHz and
    // format 4, it clears 0 to 2, 254 to 255 and 123 to 133.
    ClearRange(record, 0, layout.Dc);
    ClearRange(record, n - layout.Dc, n - 1);
    ClearRange(record, layout.Edge + 1, n - layout.Edge - 1);
    if (n == 512) {
        // At 160 MHz the second call is the mirror image of the first: 382 to 386.
        ClearRange(record, 126, 130);
        ClearRange(record, n - 130, n - 126);
    }
}

void ProcessCsiSubcarrierOrder(CsiWorkRecord* record) {
    const uint32_t size = record->Value[CSI_TLV_OUTPUT_SIZE];
    const uint32_t n = CsiFftSize(size);
    if (n == 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "CSI output size %u unknown: samples left in place", size);
        return;
    }
    int16_t i[CSI_SAMPLES_MAX];
    int16_t q[CSI_SAMPLES_MAX];
    // The loop reads from copies, as it overwrites entries that it still needs later.
    std::copy_n(record->I, CSI_SAMPLES_MAX, i);
    std::copy_n(record->Q, CSI_SAMPLES_MAX, q);
    for (uint32_t k = 0; k < n; ++k) {
        // Swaps the halves so that DC moves to the middle: for n = 64, index 0 takes sample 32 and
        // index 32 takes sample 0.
        record->I[k] = i[(k + n / 2) % n];
        record->Q[k] = q[(k + n / 2) % n];
    }
    // The record then carries exactly n samples, whatever count the event gave.
    record->SampleCount = n;
}

uint8_t CsiBandwidthCode(uint32_t bandwidth, uint8_t format) {
    switch (bandwidth) {
        case 0:
            // Code 0 is split by format: 0 for format 0 and 1 for the others, which is why codes 1
            // to 3 move up to 2 to 4. An unknown bandwidth also yields 0.
            return format != 0 ? 1 : 0;
        case 1:
        case 2:
        case 3:
            return static_cast<uint8_t>(bandwidth + 1);
        default:
            return 0;
    }
}

uint32_t CsiRecordEntriesLength(uint32_t samples, uint32_t listCount, uint32_t options) {
    // Must match the entries written by CsiBuildRecord, each with a 3-byte head. The 57 covers the
    // entries up to the two sample heads and the 31 those from tag 15 on. The lists add 8 bytes
    // per word pair plus 13 for two heads and one word entry. With 64 samples and no options, the
    // result is 256 + 88 = 344.
    uint32_t t = 4 * samples + 57 + 31;
    if ((options & CSI_OPTION_LISTS) != 0) t += 8 * listCount + 13;
    if ((options & CSI_OPTION_TAG14) != 0) t += 4;
    return t;
}

NTSTATUS CsiBuildRecord(const CsiWorkRecord& record, uint32_t options, int64_t arrivalTime,
                        std::span<uint8_t> out, uint32_t* written) {
    *written = 0;
    // Both counts are capped before the size is computed, so that the length and the entry loops
    // use the same numbers and stay inside the arrays.
    const uint32_t m = std::min(record.SampleCount, CSI_SAMPLES_MAX);
    const uint32_t p = std::min(record.ListCount, CSI_LIST_WORDS_MAX);
    const uint32_t t = CsiRecordEntriesLength(m, p, options);
    if (out.size() < size_t{CSI_RECORD_HEAD} + t) return STATUS_BUFFER_TOO_SMALL;
    ByteWriter w(out);
    w.U8(0, CSI_RECORD_MAGIC);
    // The length stored here leaves out the record head.
    w.U32(1, t);
    const uint32_t* v = record.Value;
    uint8_t time[8];
    ByteWriter(time).U32(0, static_cast<uint32_t>(arrivalTime));
    // The cast to unsigned comes before the shift so that no sign bits are drawn in.
    ByteWriter(time).U32(4, static_cast<uint32_t>(static_cast<uint64_t>(arrivalTime) >> 32));
    size_t at = CSI_RECORD_HEAD;
    // Entry tags are numbered apart from the TLV tags: entry 5 takes Value[8] and entry 10 takes
    // Value[11]. Entry 10 also comes before 8 and 9, so a reader has to go by tag and not by
    // position.
    at = ByteEntry(w, at, 0, v[0]);
    at = ByteEntry(w, at, 1, CsiBandwidthCode(v[CSI_TLV_BANDWIDTH], record.Format));
    at = Entry(w, at, 2, time);
    at = ByteEntry(w, at, 3, v[2]);
    at = ByteEntry(w, at, 4, v[3]);
    at = ByteEntry(w, at, 5, v[8]);
    at = ByteEntry(w, at, 6, v[9]);
    at = Entry(w, at, 7, record.Mac);
    at = WordEntry(w, at, 10, v[11]);
    at = SamplesEntry(w, at, 8, record.I, m);
    at = SamplesEntry(w, at, 9, record.Q, m);
    if ((options & CSI_OPTION_LISTS) != 0) {
        at = WordsEntry(w, at, 11, record.ListA, p);
        at = WordsEntry(w, at, 12, record.ListB, p);
        at = WordEntry(w, at, 13, v[15]);
    }
    if ((options & CSI_OPTION_TAG14) != 0) at = ByteEntry(w, at, 14, v[16]);
    // One word feeds two entries: 0x00020001 puts 2 in entry 15 and 1 in entry 16.
    at = ByteEntry(w, at, 15, v[18] >> 16);
    at = ByteEntry(w, at, 16, v[18]);
    at = ByteEntry(w, at, 17, record.Format);
    at = WordEntry(w, at, 18, v[17]);
    at = ByteEntry(w, at, 19, record.FormatValue);
    at = ByteEntry(w, at, 20, v[19]);
    at = ByteEntry(w, at, 21, v[20]);
    *written = static_cast<uint32_t>(at);
    // Compares the bytes written with the length announced in the head, so an entry added or
    // resized without updating CsiRecordEntriesLength makes the call fail.
    return at == size_t{CSI_RECORD_HEAD} + t ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void ProcessCSIDataEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr || event.size() < kHeaderLength) return;
    const std::span<const uint8_t> payload = event.subspan(kHeaderLength);
    if (payload.size() > CSI_EVENT_PAYLOAD_MAX) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "CSI event of %zu bytes dropped", payload.size());
        return;
    }
    int64_t arrival = 0;
    // Taken before parsing, so the time spent on the samples does not shift the recorded arrival.
    NdisGetCurrentSystemTime(&arrival);
    CsiWorkRecord* work = &adapter->CsiWork;
    if (!NT_SUCCESS(CsiParseEvent(payload, work))) return;
    const uint32_t mode = adapter->CsiSettings[CSI_SETTING_MODE];
    // Mode 1 blanks the unused sub-carriers and mode 2 also reorders; in any other mode, or with
    // format 0, the samples are logged as received.
    if ((mode == 1 || mode == 2) && work->Format != 0) {
        ProcessCsiSubcarrierMask(work);
        if (mode == 2) ProcessCsiSubcarrierOrder(work);
    }
    uint32_t written = 0;
    if (!NT_SUCCESS(CsiBuildRecord(*work, adapter->CsiSettings[CSI_SETTING_OPTIONS], arrival,
                                   adapter->CsiOutput, &written))) {
        return;
    }
    // File access needs PASSIVE_LEVEL; receive work in a DPC cannot write.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "CSI record above PASSIVE_LEVEL: dropped");
        return;
    }
    // The log is opened by the first record that needs it. This flag is shared with the CSI file
    // command in DiagCaptureControlCmd, and after a failed open it stays 0, so the next event
    // tries again.
    if (adapter->CsiLogOpen == 0) {
        if (!NT_SUCCESS(PlatformOpenCsiLogFile(adapter, 1))) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "CSI log not opened: record dropped");
            return;
        }
        adapter->CsiLogOpen = 1;
    }
    // The whole record, head included, so that a reader finds every entry.
    const NTSTATUS status = os::FileWrite(adapter->CsiLogFile, adapter->CsiOutput, written);
    // A failed write leaves the log open, and the next event writes to the same file.
    if (!NT_SUCCESS(status)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "CSI log: write of %u bytes failed (0x%08x)", written,
                 static_cast<uint32_t>(status));
    }
}
