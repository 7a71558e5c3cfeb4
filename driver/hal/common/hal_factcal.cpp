/*
 * Keeps the chip's factory calibration in adapter->FactCal and moves it between the firmware and a
 * file. factCalHandBack loads and checks the file if the cache is incomplete, then sends the
 * records to the firmware; if that cannot be done, collection is marked as wanted. Once
 * factCalCollectionDue agrees, factCalCollectAll queries the records one at a time, while
 * factCalProcessEvent and factCalAddData fill them from the firmware's events. The two sides meet
 * at WriteIndex and the FactCalLastPiece event. State1 and StateTime steer the flow, and a
 * complete collection posts a command for the file write.
 */
#include "driver/hal/common/hal_factcal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "os/kernel/clock.h"
#include "os/kernel/files.h"

namespace {

// A cleared cache also has ChipId 0, so isLegalData must test for this value by itself; a
// comparison alone would let an unlisted device match an empty cache.
constexpr uint32_t kFileChipNone = 0;

bool NoRecoverySinceLoad(AdapterContext* adapter) {
    return ErrorRecoveryCountersZero(adapter) != 0;
}
constexpr uint8_t FACTCAL_CMD_ID = 0xED;
// A record's remaining pieces are awaited for at most 1 s.
constexpr int64_t kLastPieceWait = 10 * os::Clock::kTicksPerMs;
// 100 waits of 10 ms make up the second. A wait that ends early still uses up one of them.
constexpr uint32_t kLastPieceWaits = 100;

// System time in 100 ns units, returned unsigned. Code that subtracts two times must first check
// which is later, or the difference wraps to a huge value.
uint64_t Now() {
    int64_t now = 0;
    NdisGetCurrentSystemTime(&now);
    return static_cast<uint64_t>(now);
}

FactCalCache& Cache(AdapterContext* adapter) { return adapter->FactCal; }

// The capability events may write the byte while it is read here.
uint8_t FactoryCalCapability(AdapterContext* adapter) {
    return std::atomic_ref<uint8_t>(adapter->FactoryCalCap).load();
}

// The reset wipes the state fields too, so State1 and StateTime have to be set after it. StateTime
// starts the delay that factCalCollectionDue checks.
void MarkWanted(AdapterContext* adapter) {
    factCalResetCache(adapter);
    Cache(adapter).State1 = FACTCAL_STATE1_WANTED;
    Cache(adapter).StateTime = Now();
}

// The chip id the file records for a device id.
uint32_t FileChipId(uint16_t deviceId) {
    // Variants share one recorded id, so a file written on an OSPREY_B device also fits an OSPREY
    // one. Kestrel is not listed, so isLegalData refuses its cache and no file is restored or
    // written for it.
    switch (deviceId) {
        case PCI_DEVICE_ID_OSPREY:
        case PCI_DEVICE_ID_OSPREY_B:
            return PCI_DEVICE_ID_OSPREY;
        case PCI_DEVICE_ID_HERON:
        case PCI_DEVICE_ID_HERON_B:
            return PCI_DEVICE_ID_HERON;
        case PCI_DEVICE_ID_WREN:
            return PCI_DEVICE_ID_WREN;
        case PCI_DEVICE_ID_FINCH:
            return PCI_DEVICE_ID_FINCH;
        default:
            return kFileChipNone;
    }
}

// The build date of the running RAM image, from its trailer.
void RunningBuildDate(AdapterContext* adapter, uint8_t (&date)[FACTCAL_BUILD_DATE_BYTES]) {
    // The date is a fixed run of bytes with no terminator added, so it is compared and copied by
    // length, not as a string.
    std::memcpy(date, adapter->FwVersionInfo.Trailer + 17, FACTCAL_BUILD_DATE_BYTES);
}

// The option decides whether the call waits for the firmware's answer. The length travels in 16
// bits, so a message has to stay below 65536 bytes.
NTSTATUS SendCalCommand(AdapterContext* adapter, std::span<const uint8_t> message,
                        uint8_t option) {
    return ZqCmdSendSetQueryRequest(adapter->Ports[0], FACTCAL_CMD_ID,
                                    FW_CMD_CLASS_NORMAL, FACTCAL_CMD_EXT_ID, FW_CMD_SET, option,
                                    message.data(), static_cast<uint16_t>(message.size()),
                                    nullptr, nullptr, 0);
}

// Bytes 2 and 3 and those after the last flag are not written here, so the caller must hand in a
// zeroed buffer.
void WriteRecordHead(ByteWriter& w, uint8_t sub, uint8_t type, uint32_t key, uint32_t piece,
                     uint32_t length, uint8_t last) {
    w.U8(0, sub);
    w.U8(1, type);
    w.U32(4, key);
    w.U32(8, piece);
    w.U32(12, length);
    w.U8(16, last);
}

}  // namespace

void factCalResetCache(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // Zero is the starting value of every field: no valid records, WriteIndex 0 and CollectedCount
    // 0. The last makes factCalHandBack read the file again when the chip has calibration ids. A
    // field added to the structure must be valid as all zero bytes.
    std::memset(static_cast<void*>(&adapter->FactCal), 0, sizeof(adapter->FactCal));
}

// Ids 100 to 199 become type 0 with keys 0 to 99, and ids 200 to 600 become type 1 with keys 0 to
// 400. The key can exceed a byte, and callers pass on its low eight bits: id 500 gives key 300,
// which is used as 44. On false neither output is written.
bool factCalIdToTypeIndex(uint32_t id, uint8_t* type, uint32_t* key) {
    if (id >= 100 && id <= 199) {
        *type = 0;
        *key = id - 100;
        return true;
    }
    if (id >= 200 && id <= 600) {
        *type = 1;
        *key = id - 200;
        return true;
    }
    return false;
}

// Returns the first valid match. The key must be in the form the record stores, which for
// collected records is the low byte of the computed key.
uint8_t factCalSearchRecord(AdapterContext* adapter, uint8_t type, uint32_t key) {
    if (adapter == nullptr || type > 1) return FACTCAL_NO_RECORD;
    const FactCalCache& cache = Cache(adapter);
    for (uint32_t i = 0; i < FACTCAL_RECORD_COUNT; ++i) {
        const FactCalRecord& r = cache.Records[i];
        if (r.Valid == 1 && r.Type == type && r.Key == key) return static_cast<uint8_t>(i);
    }
    return FACTCAL_NO_RECORD;
}

// Builds one record in the slot at WriteIndex: kind 0 opens it with a header, kind 1 appends data,
// and a data piece with last set closes it and moves on. The index stays put until then, so all
// pieces of a record must arrive before the next record starts.
NTSTATUS factCalAddData(AdapterContext* adapter, uint32_t kind, uint8_t type, uint32_t key,
                        std::span<const uint8_t> data, uint32_t length, uint8_t last) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (kind > 1) return STATUS_UNSUCCESSFUL;
    // A type outside 0 and 1 is ignored, but reported as success, and the slot stays as it was.
    if (type > 1) return STATUS_SUCCESS;
    FactCalCache& cache = Cache(adapter);
    FactCalRecord& r = cache.Records[cache.WriteIndex % FACTCAL_RECORD_COUNT];
    if (kind == 0) {
        // Valid is cleared first, so factCalSearchRecord does not find a record that is still
        // being filled. Old data bytes remain, but DataLength 0 puts them out of use.
        r.Valid = 0;
        r.Spoilt = 0;
        r.DataLength = 0;
        r.Type = type;
        r.Key = key;
        std::memset(r.Header, 0, sizeof(r.Header));
        const uint32_t items = length / FACTCAL_ITEM_BYTES;
        if (length > data.size() || items > FACTCAL_HEADER_ITEMS) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR,
                     "calibration %u/%u: header piece of %u bytes refused (%zu carried)", type,
                     key, length, data.size());
            r.ItemCount = 0;
            // Marks the record so that its later pieces are dropped too. The closing piece still
            // moves the index, which keeps the following records in their own slots.
            r.Spoilt = 1;
            return STATUS_BUFFER_OVERFLOW;
        }
        r.ItemCount = static_cast<uint8_t>(items);
        // The copy has a fixed upper size that does not follow length. ItemCount says how much of
        // the header counts.
        const size_t copy = std::min<size_t>(FACTCAL_EVENT_HEADER_COPY, data.size());
        if (copy != 0) std::memcpy(r.Header, data.data(), copy);
        return STATUS_SUCCESS;
    }
    if (r.Spoilt != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "calibration %u/%u: piece of a refused record dropped",
                 type, key);
    } else if (length > data.size() || length > FACTCAL_DATA_BYTES - r.DataLength) {
        // DataLength grows only by pieces that passed this check, so it stays within
        // FACTCAL_DATA_BYTES and the subtraction in the condition cannot wrap.
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR,
                 "calibration %u/%u: piece of %u bytes refused, %u of %u used", type, key, length,
                 r.DataLength, FACTCAL_DATA_BYTES);
        r.Spoilt = 1;
        r.Valid = 0;
    } else {
        // A piece may be empty, such as one that just carries the last flag; it then appends
        // nothing.
        if (length != 0) std::memcpy(r.Data + r.DataLength, data.data(), length);
        r.DataLength += length;
    }
    const NTSTATUS result = r.Spoilt != 0 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    if (last != 0) {
        // Valid must be written before the index moves. The release store below, paired with the
        // acquire load in factCalCollectAll, lets the collector see the finished record once it
        // sees the new index.
        r.Valid = r.Spoilt != 0 ? 0 : 1;
        // The collection on another thread waits for this step.
        std::atomic_ref<uint8_t>(cache.WriteIndex)
            .store(static_cast<uint8_t>((cache.WriteIndex + 1) % FACTCAL_RECORD_COUNT),
                   std::memory_order_release);
        // Set after the index has moved, so a collector woken by it finds the change.
        KeSetEvent(&adapter->FactCalLastPiece);
    }
    return result;
}

void factCalProcessEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader reader(event);
    constexpr size_t kPayload = 12;
    const uint8_t type = reader.U8(kPayload);
    const uint32_t key = reader.U32(kPayload + 4);
    const uint32_t piece = reader.U32(kPayload + 8);
    const uint32_t length = reader.U32(kPayload + 12);
    const uint8_t last = reader.U8(kPayload + FACTCAL_EVENT_LAST_AT);
    // One check covers all the reads above; none of the values is used before it.
    if (!reader.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "calibration event of %zu bytes dropped", event.size());
        return;
    }
    // The length claimed by the event is not compared here. factCalAddData measures it against the
    // bytes this span really holds.
    const std::span<const uint8_t> data =
        reader.Bytes(kPayload + FACTCAL_EVENT_DATA_AT, FACTCAL_PIECE_BYTES);
    // The piece number only separates the header, piece 0, from data. Data is appended in the
    // order in which it arrives.
    factCalAddData(adapter, piece != 0 ? 1 : 0, type, key, data, length, last);
}

// ---------------------------------------------------------------- commands

NTSTATUS ZqCmdFactCalQuery(AdapterContext* adapter, uint8_t type, uint32_t key) {
    // Success here also covers the case where nothing was sent, so a caller that waits for pieces
    // must pass a type of 0 or 1.
    if (adapter == nullptr || type > 1) return STATUS_SUCCESS;
    uint8_t message[FACTCAL_CMD_BUFFER] = {};
    ByteWriter w(message);
    w.U8(0, FACTCAL_SUB_QUERY);
    w.U8(1, type);
    w.U32(4, key);
    const NTSTATUS status = SendCalCommand(adapter, message, FW_CMD_OPTION_WAIT_RESPONSE);
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "calibration query %u/%u: 0x%08x", type, key,
             static_cast<uint32_t>(status));
    return status;
}

NTSTATUS ZqCmdFactCalSet(AdapterContext* adapter, uint8_t type, uint32_t key) {
    if (type > 1) return STATUS_UNSUCCESSFUL;
    return ZqCmdFactCalSendRecord(adapter, type, key);
}

// Sends one cached record as a series: the header as piece 0, data pieces from 1 on, and a closing
// message with the last flag. STATUS_SUCCESS says that the record was found and fitted, as the
// results of the single sends are not collected.
NTSTATUS ZqCmdFactCalSendRecord(AdapterContext* adapter, uint8_t type, uint32_t key) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t index = factCalSearchRecord(adapter, type, key);
    if (index == FACTCAL_NO_RECORD) return STATUS_UNSUCCESSFUL;
    const FactCalRecord& r = Cache(adapter).Records[index];
    const uint32_t headerBytes = uint32_t{r.ItemCount} * FACTCAL_ITEM_BYTES;
    // Every copy into the message buffer below relies on these two limits.
    if (headerBytes > FACTCAL_PIECE_BYTES || r.DataLength > FACTCAL_DATA_BYTES) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "calibration %u/%u: record does not fit a message",
                 type, key);
        return STATUS_UNSUCCESSFUL;
    }
    uint8_t message[FACTCAL_CMD_BUFFER] = {};
    ByteWriter w(message);
    WriteRecordHead(w, FACTCAL_SUB_DATA, type, key, 0, headerBytes, 0);
    w.Bytes(FACTCAL_CMD_DATA_AT, {r.Header, headerBytes});
    SendCalCommand(adapter, {message, FACTCAL_CMD_DATA_AT + headerBytes}, FW_CMD_OPTION_NO_WAIT);

    uint32_t piece = 1;
    uint32_t lastLength = headerBytes;
    uint32_t offset = 0;
    ByteReader header({r.Header, headerBytes});
    for (uint32_t item = 0; item < r.ItemCount; ++item) {
        // The second 32-bit word of a header item is the length of its data; the items' data lie
        // one after another in r.Data.
        uint32_t itemLength = header.U32(item * FACTCAL_ITEM_BYTES + 4);
        // offset never passes DataLength, so the subtraction cannot wrap. An item that claims more
        // than is left is cut to the rest, and items after it send nothing.
        if (itemLength > r.DataLength - offset) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR,
                     "calibration %u/%u: item %u claims %u bytes past the data", type, key, item,
                     itemLength);
            itemLength = r.DataLength - offset;
        }
        while (itemLength != 0) {
            // Each item starts a new piece, even if the one before was not full. An item of two
            // and a half pieces goes out as two full messages and a half one.
            const uint32_t n = std::min(itemLength, FACTCAL_PIECE_BYTES);
            // Clears what the previous message left, including the head bytes that WriteRecordHead
            // does not set.
            std::memset(message, 0, sizeof(message));
            ByteWriter p(message);
            WriteRecordHead(p, FACTCAL_SUB_DATA, type, key, piece, n, 0);
            p.Bytes(FACTCAL_CMD_DATA_AT, {r.Data + offset, n});
            SendCalCommand(adapter, {message, FACTCAL_CMD_DATA_AT + n}, FW_CMD_OPTION_NO_WAIT);
            offset += n;
            itemLength -= n;
            lastLength = n;
            ++piece;
        }
    }
    std::memset(message, 0, sizeof(message));
    ByteWriter closing(message);
    // The closing message carries no data. Its piece number is one past the last: after data
    // pieces 1 to 3 it is 4. Its length repeats that of the last piece sent, or the header's if
    // there was no data.
    WriteRecordHead(closing, FACTCAL_SUB_DATA, type, key, piece, lastLength, 1);
    SendCalCommand(adapter, {message, FACTCAL_CMD_CLOSING_LENGTH}, FW_CMD_OPTION_NO_WAIT);
    return STATUS_SUCCESS;
}

// Uses the same layout as a record head, with the flag at offset 4 where a record has its key.
NTSTATUS ZqCmdFactCalUpdateFlag(AdapterContext* adapter, uint32_t flag) {
    if (adapter == nullptr) return STATUS_SUCCESS;
    uint8_t message[FACTCAL_CMD_CLOSING_LENGTH] = {};
    ByteWriter w(message);
    w.U8(0, FACTCAL_SUB_USE_FLAG);
    w.U32(4, flag);
    SendCalCommand(adapter, message, FW_CMD_OPTION_NO_WAIT);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- file

NTSTATUS factCalParseFile(FactCalCache* cache, std::span<const uint8_t> file) {
    // The file is a run of items, each a tag byte followed by its content, and at is the next
    // unread byte. Records are added from WriteIndex on, so the cache must be reset beforehand. A
    // refusal can leave the cache partly filled; readFactCalFile then wipes it.
    ByteReader reader(file);
    size_t at = 0;
    auto refuse = [&](const char* why) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "calibration file refused at %zu: %s", at, why);
        return STATUS_INVALID_IMAGE_FORMAT;
    };
    while (at < file.size()) {
        const uint8_t tag = reader.U8(at++);
        switch (tag) {
            case 0:
            case 1: {
                // Checked before the record is read, because WriteIndex is used below as an array
                // index without a modulo.
                if (cache->WriteIndex >= FACTCAL_RECORD_COUNT) return refuse("too many records");
                const uint32_t key = reader.U32(at);
                const uint8_t items = reader.U8(at + 4);
                const size_t headerBytes = size_t{items} * FACTCAL_ITEM_BYTES;
                if (!reader.Ok() || items > FACTCAL_HEADER_ITEMS) return refuse("record head");
                const std::span<const uint8_t> header = reader.Bytes(at + 5, headerBytes);
                const uint32_t dataLength = reader.U32(at + 5 + headerBytes);
                if (!reader.Ok() || dataLength > FACTCAL_DATA_BYTES) return refuse("record data");
                const std::span<const uint8_t> data =
                    reader.Bytes(at + 9 + headerBytes, dataLength);
                if (!reader.Ok()) return refuse("record past the end");
                // The slot is taken after all checks have passed, so a damaged record does not
                // leave a half-filled one behind.
                FactCalRecord& r = cache->Records[cache->WriteIndex++];
                r.Type = tag;
                r.Key = key;
                r.ItemCount = items;
                std::copy(header.begin(), header.end(), r.Header);
                r.DataLength = dataLength;
                std::copy(data.begin(), data.end(), r.Data);
                r.Valid = 1;
                // The 9 is the key (4), the item count (1) and the data length (4); the tag was
                // already passed. A record with no items and 100 data bytes moves at by 109.
                at += 9 + headerBytes + dataLength;
                break;
            }
            case FACTCAL_TAG_TIME: {
                const uint32_t low = reader.U32(at);
                const uint32_t high = reader.U32(at + 4);
                if (!reader.Ok()) return refuse("time");
                // The low word comes first in the file. The high word is widened before the shift,
                // since shifting a 32-bit value by 32 is undefined.
                cache->FileTime = (uint64_t{high} << 32) | low;
                at += 8;
                break;
            }
            case FACTCAL_TAG_CHIP_ID:
            case FACTCAL_TAG_VERSION: {
                const uint32_t value = reader.U32(at);
                if (!reader.Ok()) return refuse("number");
                (tag == FACTCAL_TAG_CHIP_ID ? cache->ChipId : cache->Version) = value;
                at += 4;
                break;
            }
            case FACTCAL_TAG_MAC: {
                const std::span<const uint8_t> mac = reader.Bytes(at, 6);
                if (!reader.Ok()) return refuse("address");
                std::copy(mac.begin(), mac.end(), cache->MacAddress);
                at += 6;
                break;
            }
            case FACTCAL_TAG_ITEM14:
            case FACTCAL_TAG_BUILD_DATE: {
                const uint8_t length = reader.U8(at);
                const std::span<const uint8_t> text = reader.Bytes(at + 1, length);
                const size_t room = tag == FACTCAL_TAG_ITEM14 ? sizeof(cache->Item14)
                                                              : sizeof(cache->BuildDate);
                if (!reader.Ok() || length > room) return refuse("text item");
                uint8_t* field = tag == FACTCAL_TAG_ITEM14 ? cache->Item14 : cache->BuildDate;
                // The field is cleared over its full size, so a shorter text leaves nothing of an
                // earlier one behind it.
                std::memset(field, 0, room);
                std::copy(text.begin(), text.end(), field);
                at += 1 + length;
                break;
            }
            case FACTCAL_TAG_END:
                // Anything after the end tag is ignored.
                return STATUS_SUCCESS;
            default:
                // An unknown item gives no length by which to skip it, so the whole file is
                // refused.
                return refuse("unknown tag");
        }
    }
    // Running out of bytes without an end tag means the file was cut short, and a file of no bytes
    // ends here as well.
    return refuse("no end tag");
}

// Writes the layout that factCalParseFile reads, so the two must change together. Returns the
// file's length, or 0 if it does not fit into out.
uint32_t factCalBuildFile(const FactCalCache& cache, std::span<uint8_t> out) {
    ByteWriter w(out);
    size_t at = 0;
    w.U8(at++, FACTCAL_TAG_CHIP_ID);
    w.U32(at, cache.ChipId);
    at += 4;
    w.U8(at++, FACTCAL_TAG_VERSION);
    w.U32(at, cache.Version);
    at += 4;
    w.U8(at++, FACTCAL_TAG_TIME);
    w.U32(at, static_cast<uint32_t>(cache.FileTime));
    w.U32(at + 4, static_cast<uint32_t>(cache.FileTime >> 32));
    at += 8;
    w.U8(at++, FACTCAL_TAG_MAC);
    w.Bytes(at, cache.MacAddress);
    at += 6;
    w.U8(at++, FACTCAL_TAG_BUILD_DATE);
    w.U8(at++, FACTCAL_BUILD_DATE_BYTES);
    w.Bytes(at, cache.BuildDate);
    at += FACTCAL_BUILD_DATE_BYTES;
    for (const FactCalRecord& r : cache.Records) {
        // Skipped records leave no gap, so on reading the later ones move forward. isLegalData
        // expects record i to belong to id i, which is why writeFactCalfile checks the cache
        // before calling this.
        if (r.Valid != 1) continue;
        const size_t headerBytes = size_t{r.ItemCount} * FACTCAL_ITEM_BYTES;
        const uint32_t dataLength = std::min(r.DataLength, FACTCAL_DATA_BYTES);
        w.U8(at++, r.Type);
        w.U32(at, r.Key);
        w.U8(at + 4, r.ItemCount);
        w.Bytes(at + 5, {r.Header, std::min<size_t>(headerBytes, sizeof(r.Header))});
        at += 5 + headerBytes;
        w.U32(at, dataLength);
        w.Bytes(at + 4, {r.Data, dataLength});
        at += 4 + dataLength;
    }
    w.U8(at++, FACTCAL_TAG_END);
    // at keeps counting even when a write did not fit, so it is a true length only if Ok() holds.
    return w.Ok() ? static_cast<uint32_t>(at) : 0;
}

void readFactCalFile(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    factCalResetCache(adapter);
    uint32_t size = 0;
    uint8_t* file = LoadDataFromPath(FACTCAL_FILE_PATH, &size, FACTCAL_FILE_MAX);
    if (file == nullptr || size == 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "calibration file not read: collection wanted");
        // The size is 0 or the buffer missing on this path, so the buffer is released only if
        // there is one.
        if (file != nullptr) NdisFreeMemory(file, size, 0);
        MarkWanted(adapter);
        return;
    }
    const NTSTATUS parsed = size <= FACTCAL_FILE_MAX
                                ? factCalParseFile(&adapter->FactCal, {file, size})
                                : STATUS_INVALID_IMAGE_FORMAT;
    // The parser copied everything into the cache, so the buffer can go before the contents are
    // judged.
    NdisFreeMemory(file, size, 0);
    if (parsed == STATUS_SUCCESS && isLegalData(adapter)) {
        FactCalCache& cache = Cache(adapter);
        // isLegalData has found a valid record for each id, so the count can be set to the full
        // number. factCalHandBack compares against exactly this.
        cache.CollectedCount = adapter->ChipInfo.CalIdCount;
        cache.State0 = FACTCAL_STATE0_RESTORED;
        cache.State1 = FACTCAL_STATE1_RESTORED;
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "calibration restored from the file");
        return;
    }
    // Also clears whatever a refused file had put into the cache.
    MarkWanted(adapter);
}

// Decides whether the cache may be used for this device, both after reading a file and before
// writing one. The checks run from chip, version, firmware build and age down to the single
// records.
bool isLegalData(AdapterContext* adapter) {
    if (adapter == nullptr) return false;
    const FactCalCache& cache = Cache(adapter);
    const uint32_t expected = FileChipId(adapter->PciDeviceId);
    if (expected == kFileChipNone || cache.ChipId != expected) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "calibration: chip 0x%x does not fit device 0x%04x",
                 cache.ChipId, adapter->PciDeviceId);
        return false;
    }
    if (cache.Version != FACTCAL_FILE_VERSION) return false;
    uint8_t date[FACTCAL_BUILD_DATE_BYTES];
    RunningBuildDate(adapter, date);
    if (std::memcmp(date, cache.BuildDate, sizeof(date)) != 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "calibration: another firmware build");
        return false;
    }
    // A different address is only traced and does not refuse the data.
    if (std::memcmp(cache.MacAddress, adapter->PermanentAddress, 6) != 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "calibration: recorded for another MAC address");
    }
    const uint64_t now = Now();
    // A time in the future is refused first, which also keeps the unsigned subtraction after it
    // from wrapping.
    if (cache.FileTime > now || now - cache.FileTime >= FACTCAL_FILE_MAX_AGE) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "calibration: file time out of range");
        return false;
    }
    const uint32_t count = adapter->ChipInfo.CalIdCount;
    // The loop below indexes both CalIds and Records with the same i, so the count has to fit both
    // arrays.
    if (count == 0 || count > CHIP_CAL_ID_MAX || count > FACTCAL_RECORD_COUNT) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0;
        uint32_t key = 0;
        if (!factCalIdToTypeIndex(adapter->ChipInfo.CalIds[i], &type, &key)) return false;
        // Records are matched by position, not searched for: record i must carry the type and key
        // of id i. The collection keeps this order by querying the ids in turn.
        const FactCalRecord& r = cache.Records[i];
        if (r.Type != type || r.Key != (key & 0xFF) || r.Valid != 1 || r.DataLength == 0 ||
            r.DataLength > FACTCAL_DATA_BYTES) {
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "calibration: record %u does not fit id %u", i,
                     adapter->ChipInfo.CalIds[i]);
            return false;
        }
    }
    return true;
}

void writeFactCalfile(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    if (FactoryCalCapability(adapter) == 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "calibration file: firmware without the capability");
        return;
    }
    FactCalCache& cache = Cache(adapter);
    // These fields are filled before the check because isLegalData examines them too. What remains
    // open is chiefly whether the device id is listed and the records are complete.
    cache.Version = FACTCAL_FILE_VERSION;
    cache.FileTime = Now();
    std::memcpy(cache.MacAddress, adapter->PermanentAddress, 6);
    RunningBuildDate(adapter, cache.BuildDate);
    cache.ChipId = FileChipId(adapter->PciDeviceId);
    if (!isLegalData(adapter)) {
        // factCalCollectionDue asks for the wanted state, so a refusal here does not start a new
        // collection by itself.
        cache.State1 = FACTCAL_STATE1_REFUSED;
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "calibration file not written: cache not usable");
        return;
    }
    uint8_t* bytes = nullptr;
    if (ALLOC_MEM(adapter, &bytes, FACTCAL_FILE_MAX, kLoadDataTag) != STATUS_SUCCESS) return;
    const uint32_t length = factCalBuildFile(cache, {bytes, FACTCAL_FILE_MAX});
    os::FileObject* file = nullptr;
    // If the contents did not fit, the file is not opened, so an existing file is not overwritten
    // with nothing.
    NTSTATUS status = length != 0 ? os::FileOpen(FACTCAL_FILE_PATH, os::FileAccess::Overwrite, &file)
                                  : STATUS_BUFFER_OVERFLOW;
    if (status == STATUS_SUCCESS) {
        status = os::FileWrite(file, bytes, length);
        os::FileClose(file);
    }
    DBGPRINT(DBG_INIT, status == STATUS_SUCCESS ? DBG_LVL_INFO : DBG_LVL_ERROR,
             "calibration file: %u bytes, 0x%08x", length, static_cast<uint32_t>(status));
    FreeMemoryWithMetaData(bytes, FACTCAL_FILE_MAX);
}

// ---------------------------------------------------------------- flow

bool factCalEnabled(AdapterContext* adapter) {
    // All three must hold: the registry switch, the firmware's capability and a chip with
    // calibration ids. The null test comes first because the others read the adapter.
    return adapter != nullptr && adapter->Registry.EnablePowerOnCalEnhancement != 0 &&
           FactoryCalCapability(adapter) != 0 && adapter->ChipInfo.CalIdCount != 0;
}

bool factCalHandBack(AdapterContext* adapter) {
    if (!factCalEnabled(adapter)) return false;
    FactCalCache& cache = Cache(adapter);
    const uint32_t count = adapter->ChipInfo.CalIdCount;
    // A complete cache is used as it stands; the file is read only when the count does not match.
    // The read updates CollectedCount, which the next line tests again.
    if (cache.CollectedCount != count) readFactCalFile(adapter);
    // After any error recovery the cached records are not handed back, and collection is marked as
    // wanted instead.
    if (cache.CollectedCount == count && NoRecoverySinceLoad(adapter)) {
        ZqCmdFactCalUpdateFlag(adapter, 1);
        for (uint32_t i = 0; i < count && i < CHIP_CAL_ID_MAX; ++i) {
            uint8_t type = 0;
            uint32_t key = 0;
            if (!factCalIdToTypeIndex(adapter->ChipInfo.CalIds[i], &type, &key)) continue;
            const NTSTATUS status = ZqCmdFactCalSet(adapter, type, key & 0xFF);
            // One failed record is traced and the rest are still sent. The function returns true
            // in that case as well.
            if (status != STATUS_SUCCESS) {
                DBGPRINT(DBG_INIT, DBG_LVL_WARN, "calibration %u not handed back: 0x%08x",
                         adapter->ChipInfo.CalIds[i], static_cast<uint32_t>(status));
            }
        }
        return true;
    }
    cache.State1 = FACTCAL_STATE1_WANTED;
    cache.StateTime = Now();
    return false;
}

// Answers true once per request, since it moves State1 on to started. A further collection needs
// State1 set to wanted again.
bool factCalCollectionDue(AdapterContext* adapter, uint64_t now) {
    if (!factCalEnabled(adapter)) return false;
    FactCalCache& cache = Cache(adapter);
    // The test for an earlier now keeps the subtraction from wrapping after the clock was set
    // back. A wait of exactly FACTCAL_COLLECT_DELAY is not yet enough.
    if (cache.State1 != FACTCAL_STATE1_WANTED || now < cache.StateTime ||
        now - cache.StateTime <= FACTCAL_COLLECT_DELAY) {
        return false;
    }
    cache.State1 = FACTCAL_STATE1_STARTED;
    return true;
}

// Queries the ids one after another and waits for each record to close. The reset puts WriteIndex
// at 0, so the record of id i is expected in slot i.
void factCalCollectAll(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    factCalResetCache(adapter);
    FactCalCache& cache = Cache(adapter);
    const uint32_t count = std::min(adapter->ChipInfo.CalIdCount, CHIP_CAL_ID_MAX);
    uint32_t valid = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0;
        uint32_t key = 0;
        // Stops instead of skipping the id, because a skipped one would shift all later records
        // out of their slots.
        if (!factCalIdToTypeIndex(adapter->ChipInfo.CalIds[i], &type, &key)) break;
        const uint8_t index = static_cast<uint8_t>(i);
        // Cleared before the query goes out, so a signal left from an earlier record does not
        // count for this one.
        KeResetEvent(&adapter->FactCalLastPiece);
        // A query that never went out has no pieces to wait for.
        const NTSTATUS query = ZqCmdFactCalQuery(adapter, type, key & 0xFF);
        if (query != STATUS_SUCCESS) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "calibration %u: query not sent: 0x%08x",
                     adapter->ChipInfo.CalIds[i], static_cast<uint32_t>(query));
            break;
        }
        // The query returns with the first piece; the record is complete
        // only once its last piece came.
        bool arrived = false;
        // The index decides whether the record has closed; the event merely shortens the wait. It
        // is tested before waiting because all pieces may have come while the query was still
        // running.
        for (uint32_t wait = 0; wait < kLastPieceWaits && !arrived; ++wait) {
            arrived =
                std::atomic_ref<uint8_t>(cache.WriteIndex).load(std::memory_order_acquire) != index;
            if (arrived) break;
            // A negative timeout is relative to now in NT waits.
            int64_t timeout = -kLastPieceWait;
            os::WaitForSingleObject(&adapter->FactCalLastPiece, &timeout);
            // A signal that comes just before this reset is not lost: the index moved before the
            // event was set, and it is read again right after.
            KeResetEvent(&adapter->FactCalLastPiece);
            arrived =
                std::atomic_ref<uint8_t>(cache.WriteIndex).load(std::memory_order_acquire) != index;
        }
        // Without its last piece the record never moved the write index:
        // every later record would land one place early. Stop short.
        if (!arrived) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "calibration %u: last piece never came",
                     adapter->ChipInfo.CalIds[i]);
            break;
        }
        // A moved index does not prove a good record, since a refused one moves it too.
        if (cache.Records[index].Valid == 1) ++valid;
    }
    // Only whole, valid records count as collected.
    cache.CollectedCount = valid;
    // With 3 valid records of 4 the cache is not used or written; the next round starts over with
    // an empty one.
    if (valid != count) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "calibration: %u of %u records collected", valid, count);
        cache.State0 = FACTCAL_STATE0_SHORT;
        // Tried again after the collection delay.
        cache.State1 = FACTCAL_STATE1_WANTED;
        cache.StateTime = Now();
        return;
    }
    cache.State0 = FACTCAL_STATE0_COLLECTED;
    cache.State1 = FACTCAL_STATE1_COLLECTED;
    cache.StateTime = Now();
    // The file write is posted as a command and not done here. If posting fails, the collected
    // records stay in the cache and can still be handed back from memory.
    const NTSTATUS status =
        ZQEnqueueInternalCmd(adapter, adapter->Ports[0], INTERNAL_CMD_FACTCAL_WRITE, nullptr, 0);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "calibration file write not posted: 0x%08x",
                 static_cast<uint32_t>(status));
    }
}

void factCalWriteRequested(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // This state stays after a write attempt, unless writeFactCalfile finds the cache unusable and
    // changes it to refused.
    Cache(adapter).State1 = FACTCAL_STATE1_WRITING;
    writeFactCalfile(adapter);
}
