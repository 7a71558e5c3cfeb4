/*
 * Copies new firmware log bytes from a ring in device memory to a host buffer and reports back how
 * far it has read. Each pass takes driver ownership, then the adapter's log mutex, then a hardware
 * semaphore shared with the chip. It reads the control block, checks its positions, copies the
 * bytes and advances the read offset. The state is in one global control object, which must be set
 * up before a pass does any work.
 */
#include "driver/hal/chips/zqvarna3x_fwlog.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/nic_uni_cmd_direct.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "os/kernel/clock.h"

// There is one reader for the whole driver: setting up a second adapter replaces the first one's
// state.
FwLogCtrl gFwLogCtrl;

namespace {

constexpr uint32_t kRetryDelayUs = 1000;

const char* SourceName(uint32_t id) {
    switch (id) {
        case FW_LOG_SOURCE_MAIN: return "WF_MAIN";
        case FW_LOG_SOURCE_CPU: return "WF_CPU";
        default: return "unknown";
    }
}

// The register window hands out whole words: a chunk that starts inside a
// word takes that word's tail first, then reads on from the next word.
void ReadRing(AdapterContext* adapter, uint32_t address, std::span<uint8_t> out) {
    const uint32_t lead = address & 3;
    if (lead == 0 || out.empty()) {
        NdisCommonHifPciReadRegRange(adapter->HifPciContext, address, out);
        return;
    }
    // For example, 10 bytes from an address ending in 2: the word at address - 2 supplies its last
    // 2 bytes, and the other 8 are read from address + 2, which is aligned. A chunk that ends
    // inside the first word needs no second read.
    uint8_t word[4] = {};
    NdisCommonHifPciReadRegRange(adapter->HifPciContext, address - lead, word);
    const size_t first = std::min<size_t>(4 - lead, out.size());
    std::memcpy(out.data(), word + lead, first);
    if (out.size() > first) {
        NdisCommonHifPciReadRegRange(adapter->HifPciContext, address + static_cast<uint32_t>(first),
                                     out.subspan(first));
    }
}

}  // namespace

// HostBuffer must hold at least RingSize bytes, since one pass can copy a full ring and always
// starts at the front of the buffer.
NTSTATUS FwLogCtrlSetUp(AdapterContext* adapter, const FwLogSetUp& s) {
    if (adapter == nullptr || s.RingSize == 0 || s.HostBuffer == nullptr ||
        s.SourceId > FW_LOG_SOURCE_CPU) {
        return STATUS_INVALID_PARAMETER;
    }
    // The exchange lets only the first set-up initialise the event, so a repeated set-up does not
    // reset one that is in use. It starts signalled, or the first pass would wait forever.
    if (adapter->FwLogMutexReady.exchange(1) == 0) {
        adapter->FwLogMutex.Initialize(os::EventType::Synchronization, true);
    }
    adapter->CcifFwLogReadPointerAddress = s.CcifRegister;
    gFwLogCtrl = FwLogCtrl{};
    gFwLogCtrl.Source.SourceId = s.SourceId;
    gFwLogCtrl.Source.CtrlAddr = s.CtrlAddr;
    gFwLogCtrl.Source.RingSize = s.RingSize;
    gFwLogCtrl.Source.HostBuffer = s.HostBuffer;
    gFwLogCtrl.ReadPointerMode = s.ReadPointerMode;
    gFwLogCtrl.Adapter = adapter;
    gFwLogCtrl.Initialised = 1;
    gFwLogCtrl.Enabled = 1;
    return STATUS_SUCCESS;
}

void FwLogCtrlTearDown(AdapterContext* adapter) {
    // Another adapter may have taken over the global state; in that case it is left alone.
    if (gFwLogCtrl.Adapter == adapter) gFwLogCtrl = FwLogCtrl{};
}

// Answers 0 on every path; the counters tell what happened. CallCount counts each call, SkipCount
// those that stopped before the drain, and DoneCount those that reached it, even if it found
// nothing or gave up.
uint32_t fwLogMmioHandler() {
    FwLogCtrl* ctrl = &gFwLogCtrl;
    ++ctrl->CallCount;
    if (ctrl->Initialised == 0) {
        ++ctrl->SkipCount;
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "firmware log: reader not set up");
        return 0;
    }
    if (ctrl->Enabled == 0) {
        ++ctrl->SkipCount;
        ctrl->CalledWhileDisabled = 1;
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "firmware log: reader off");
        return 0;
    }
    AdapterContext* adapter = ctrl->Adapter;
    if (adapter == nullptr) {
        ++ctrl->SkipCount;
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "firmware log: no adapter");
        return 0;
    }
    NdisCommonHifPmSetDriverOwn(adapter);
    // Ownership is checked through the flag, as the request's own result is not used. If the
    // firmware still has the device, the request is withdrawn before leaving.
    if (adapter->FwOwned.load() != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "firmware log: the firmware still owns the device");
        ++ctrl->SkipCount;
        NdisCommonHifPmSetFwOwn(adapter, 0);
        return 0;
    }
    // Waits without a time limit. The event serves as a lock, so any new exit between here and Set
    // would block all later passes.
    os::WaitForSingleObject(&adapter->FwLogMutex, nullptr);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "firmware log: drain of %s",
             SourceName(ctrl->Source.SourceId));
    fwLogCtrlSubHandler(adapter, ctrl, &ctrl->Source);
    adapter->FwLogMutex.Set();
    NdisCommonHifPmSetFwOwn(adapter, 0);
    ++ctrl->DoneCount;
    return 0;
}

void fwLogCtrlReadHeader(AdapterContext* adapter, FwLogCtrl*, FwLogSource* source) {
    uint8_t block[FW_LOG_CTRL_BLOCK_BYTES] = {};
    NdisCommonHifPciReadRegRange(adapter->HifPciContext, source->CtrlAddr, block);
    ByteReader r(block);
    // The ring begins directly after the control block, so its base follows from the block's
    // address and is not read from the device.
    source->RingBase = source->CtrlAddr + FW_LOG_CTRL_BLOCK_BYTES;
    source->CtrlWord0 = r.U32(0);
    source->WriteOffset = r.U32(4);  // a chip address until checked
    source->CtrlWord2 = r.U32(8);
}

// The semaphore is held from reading the header to the end of the copy, so each return in between
// must release it.
void fwLogCtrlSubHandler(AdapterContext* adapter, FwLogCtrl* ctrl, FwLogSource* source) {
    if (consys_sema_acquire_timeout(adapter, FW_LOG_SEMAPHORE, FW_LOG_SEMAPHORE_TRIES) != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "firmware log: semaphore %u not obtained",
                 FW_LOG_SEMAPHORE);
        return;
    }
    const int64_t start = os::Clock::SystemTime();
    fwLogCtrlReadHeader(adapter, ctrl, source);
    // Held in 64 bits so that base plus size cannot wrap around for a ring near the top of the
    // 32-bit address space.
    const uint64_t base = source->RingBase;
    const uint64_t end = base + source->RingSize;
    const uint32_t write = source->WriteOffset;
    const uint32_t second = source->CtrlWord2;
    // The positions come from device memory: a ring whose positions leave
    // it (or whose read offset is not inside it) is not read.
    if (write < base || write > end || second < base || second > end ||
        source->ReadOffset >= source->RingSize) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR,
                 "firmware log: positions 0x%08x, 0x%08x outside the ring 0x%08x + %u", write,
                 second, source->RingBase, source->RingSize);
        consys_sema_release(adapter, FW_LOG_SEMAPHORE);
        return;
    }
    source->WriteOffset = static_cast<uint32_t>(write - base);
    source->CtrlWord2 = static_cast<uint32_t>(second - base);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE,
             "firmware log %s: ring 0x%08x, word 0x%08x, read %u, write %u, second %u, size %u",
             SourceName(source->SourceId), source->RingBase, source->CtrlWord0,
             source->ReadOffset, source->WriteOffset, source->CtrlWord2, source->RingSize);
    // A write position at the very end of the ring is copied up to it.
    const uint32_t writeOffset = source->WriteOffset;
    if (writeOffset == source->ReadOffset) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "firmware log: nothing new");
        consys_sema_release(adapter, FW_LOG_SEMAPHORE);
        ctrl->LastDrainBytes = 0;
        return;
    }
    // With a ring of 1000 bytes, read offset 900 and write offset 100, the length is 100 + 1000 -
    // 900 = 200. The loop copies 100 bytes from offset 900, wraps and copies 100 from offset 0,
    // and the read offset becomes 100.
    const uint32_t length = writeOffset > source->ReadOffset
                                ? writeOffset - source->ReadOffset
                                : writeOffset + source->RingSize - source->ReadOffset;
    uint32_t position = source->ReadOffset;
    uint32_t done = 0;
    while (done < length) {
        const uint32_t chunk = std::min(length - done, source->RingSize - position);
        ReadRing(adapter, source->RingBase + position,
                 std::span<uint8_t>(source->HostBuffer + done, chunk));
        position = (position + chunk) % source->RingSize;
        done += chunk;
    }
    // The bytes are in the host buffer by now, so the semaphore is not held while the new position
    // is traced and reported.
    consys_sema_release(adapter, FW_LOG_SEMAPHORE);
    // The clock counts 100 ns units, so a difference of 50000 is shown as 5 ms.
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "firmware log: %u bytes in %lld ms", length,
             static_cast<long long>((os::Clock::SystemTime() - start) / 10000));
    if (source->SourceId <= FW_LOG_SOURCE_CPU) ctrl->BytesRead[source->SourceId] += length;
    ctrl->LastDrainBytes = length;
    source->ReadOffset = (source->ReadOffset + length) % source->RingSize;
    fwLogCtrlUpdateRp(adapter, ctrl, source, source->ReadOffset);
}

// Mode 1 writes the position through the chip's CCIF slot, and a chip without that slot reports
// nothing. Other modes send a firmware command that numbers sources from 1, so source 0 goes out
// as 1.
void fwLogCtrlUpdateRp(AdapterContext* adapter, FwLogCtrl* ctrl, FwLogSource* source,
                       uint32_t readOffset) {
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "firmware log %s: read offset %u",
             SourceName(source->SourceId), readOffset);
    if (ctrl->ReadPointerMode == 1) {
        if (adapter->ChipOps.CcifSetFwLogReadPointer != nullptr) {
            adapter->ChipOps.CcifSetFwLogReadPointer(adapter, source->SourceId, readOffset);
        }
        return;
    }
    if (source->SourceId > FW_LOG_SOURCE_CPU) return;
    nicUniCmdFwLogUpdateRead(adapter, static_cast<uint8_t>(source->SourceId + 1), readOffset);
}

// Answers 0 for success and 1 for failure, including an index out of range. The register read is
// itself the request; the values 1 and 3 mean that it was granted.
uint32_t consys_sema_acquire(AdapterContext* adapter, uint32_t index) {
    if (index >= CONSYS_SEMA_COUNT) return 1;
    uint32_t value = 0;
    HW_IO_READ32(adapter, CONSYS_SEMA_ACQUIRE_BASE + 4 * index, &value);
    return value == 1 || value == 3 ? 0 : 1;
}

uint32_t consys_sema_acquire_timeout(AdapterContext* adapter, uint32_t index, uint32_t tries) {
    for (uint32_t i = 0; i < tries; ++i) {
        if (consys_sema_acquire(adapter, index) == 0) return 0;
        // The pause follows each failed try, the last one too, so 10 tries take about 10 ms before
        // giving up.
        NdisCommonDelayUs(kRetryDelayUs);
    }
    uint32_t value = 0;
    if (index < CONSYS_SEMA_COUNT) HW_IO_READ32(adapter, CONSYS_SEMA_ACQUIRE_BASE + 4 * index, &value);
    DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "semaphore %u held elsewhere (0x%x)", index, value);
    return 1;
}

void consys_sema_release(AdapterContext* adapter, uint32_t index) {
    if (index >= CONSYS_SEMA_COUNT) return;
    HW_IO_WRITE32(adapter, CONSYS_SEMA_RELEASE_BASE + 4 * index, 1);
}

void kestrel_ccif_set_fw_log_read_pointer(AdapterContext* adapter, uint32_t sourceId,
                                          uint32_t readOffset) {
    // Only source 0 has a read pointer register; its address was stored in the adapter by the
    // set-up.
    if (sourceId != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "CCIF read pointer: source %u not reported", sourceId);
        return;
    }
    const uint32_t address = adapter->CcifFwLogReadPointerAddress;
    uint32_t before = 0;
    uint32_t after = 0;
    HW_IO_READ32(adapter, address, &before);
    HW_IO_WRITE32(adapter, address, readOffset);
    // The reads before and after serve the trace only; a value that did not stick is not acted on.
    HW_IO_READ32(adapter, address, &after);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "CCIF read pointer 0x%08x: %u -> %u", address, before, after);
}
