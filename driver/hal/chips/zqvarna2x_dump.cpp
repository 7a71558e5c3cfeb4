/*
 * Prints the chip's registers, DMA rings, packet queues and transmit descriptors to the debug log.
 * The show routines rest on small helpers that read a register, trace it, or write a select
 * register and read the result, so a dump does change select registers and should not overlap with
 * other code using them. HalShowHostCsrInfo and FuncGetPbmPsmHdmaInfo run whichever dumps the chip
 * has put into ChipOps. Descriptors take a second path: a queue dump asks the firmware for the
 * head packet, and the answer is decoded when its event arrives.
 */
#include "driver/hal/chips/zqvarna2x_dump.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"

namespace {

// Nearly all dump lines use this level, so changing it moves the dumps as one.
constexpr uint32_t kLevel = DBG_LVL_WARN;

// The variable starts at 0, so a read that stores nothing yields 0 and not leftover stack data.
uint32_t Read(AdapterContext* adapter, uint32_t address) {
    uint32_t value = 0;
    HW_IO_READ32(adapter, address, &value);
    return value;
}

// Returns the value it printed, so a caller decodes the very word in the log; a second read might
// differ.
uint32_t Trace(AdapterContext* adapter, const char* what, uint32_t address) {
    const uint32_t v = Read(adapter, address);
    DBGPRINT(DBG_INIT, kLevel, "%s 0x%08x = 0x%08x", what, address, v);
    return v;
}

// Both ends are included: Bits(0x00060000, 17, 18) is 3. The full width has its own case because
// shifting a 32-bit value by 32 is undefined. low must not exceed high, nor high exceed 31.
uint32_t Bits(uint32_t word, uint32_t low, uint32_t high) {
    return (word >> low) & (high - low == 31 ? 0xFFFFFFFFu : (1u << (high - low + 1)) - 1);
}

// ---- host control registers ----

constexpr uint32_t kOwnership = 0x7C060010;
// The three history registers work together: bit 28 of this one is set for the length of the dump,
// the select chooses what to show, and the value register shows it.
constexpr uint32_t kHistoryEnable = 0x7C06009C;
constexpr uint32_t kHistorySelect = 0x7C060090;
constexpr uint32_t kHistoryValue = 0x7C060204;
constexpr uint32_t kHistoryReadable = 1u << 28;

// ---- DMA engines ----

struct Ring {
    const char* Name;
    // Address of four words in a row: base, entry count, CPU index and DMA index.
    uint32_t Block;
};
struct Engine {
    uint32_t IntStatus, IntMask, Config, ProbeSelect, ProbeResult;
    const Ring* Tx;
    uint32_t TxCount;
    // No count goes with this array: ShowEngine reads four entries, so it must have at least four.
    const Ring* Rx;
};

constexpr Ring kEngine0Tx[] = {
    {"AC0 data", 0x7C024300}, {"AC1 data", 0x7C024310}, {"AC2 data", 0x7C024320},
    {"AC3 data", 0x7C024330}, {"AC4 data", 0x7C024340}, {"AC5 data", 0x7C024350},
    {"AC6 data", 0x7C024360}, {"management", 0x7C024370}, {"command", 0x7C024380},
};
constexpr Ring kEngine0Rx[] = {
    {"data 0", 0x7C024500}, {"data 1", 0x7C024510}, {"event", 0x7C024520}, {"report", 0x7C024530},
};
constexpr Ring kEngine1Tx[] = {{"firmware download", 0x54000300}};
constexpr Ring kEngine1Rx[] = {
    {"data 2", 0x54000500}, {"data 3", 0x54000510}, {"event 1", 0x54000520}, {"report 1", 0x54000530},
};
// The 9 and the 1 are the lengths of the transmit arrays and have to follow when a ring is added
// or removed.
constexpr Engine kEngines[] = {
    {0x7C024200, 0x7C024204, 0x7C024208, 0x7C024124, 0x7C024128, kEngine0Tx, 9, kEngine0Rx},
    {0x54000200, 0x54000204, 0x54000208, 0x54000124, 0x54000128, kEngine1Tx, 1, kEngine1Rx},
};

void ShowEngine(AdapterContext* adapter, uint32_t index) {
    const Engine& e = kEngines[index];
    DBGPRINT(DBG_INIT, kLevel, "DMA engine %u", index);
    Trace(adapter, "interrupt status", e.IntStatus);
    Trace(adapter, "interrupt mask", e.IntMask);
    const uint32_t config = Trace(adapter, "DMA configuration", e.Config);
    // Bits 0 and 2 are the enables, bits 1 and 3 the busy flags: 0x7 prints both directions on and
    // transmit alone busy.
    DBGPRINT(DBG_INIT, kLevel, "TX DMA %u busy %u RX DMA %u busy %u", config & 1, (config >> 1) & 1,
             (config >> 2) & 1, (config >> 3) & 1);
    DBGPRINT(DBG_INIT, kLevel, "%-4s %-20s %-10s %-10s %-5s %-5s %-5s %-5s", "Idx", "Attr", "Reg",
             "Base", "Cnt", "CIDX", "DIDX", "QCnt");
    const auto ring = [&](uint32_t i, const Ring& r, bool tx) {
        const uint32_t base = Read(adapter, r.Block);
        const uint32_t count = Read(adapter, r.Block + 4);
        const uint32_t cpu = Read(adapter, r.Block + 8);
        const uint32_t dma = Read(adapter, r.Block + 12);
        // Transmit entries wait from the DMA index up to the CPU index; filled receive entries
        // start one past the CPU index. A negative distance is corrected by the ring size. With
        // 512 entries, TX cpu 2 and dma 510 give 4, and RX cpu 511 and dma 3 give 3. RX with equal
        // indexes gives 511.
        uint32_t queued = tx ? cpu - dma : dma - cpu - 1;
        if (tx ? cpu < dma : cpu >= dma) queued += count;
        DBGPRINT(DBG_INIT, kLevel, "%-4u %-20s 0x%08x 0x%08x %-5u %-5u %-5u %-5u", i, r.Name,
                 r.Block, base, count, cpu, dma, queued);
    };
    for (uint32_t i = 0; i < e.TxCount; ++i) ring(i, e.Tx[i], true);
    for (uint32_t i = 0; i < 4; ++i) ring(i, e.Rx[i], false);
    for (uint32_t i = 0; i < 80; ++i) {
        // The result register follows the select, so each write must come right before its read.
        // The select is left at 0x14F.
        HW_IO_WRITE32(adapter, e.ProbeSelect, 0x100 + i);
        DBGPRINT(DBG_INIT, kLevel, "probe %u = 0x%08x", i, Read(adapter, e.ProbeResult));
    }
}

// ---- packet buffer and packet switch ----

constexpr uint32_t kPbmQueueSelect = 0x820C03E0;
constexpr uint32_t kPbmQueueHeadTail = 0x820C03E8;
constexpr uint32_t kPbmQueueCount = 0x820C03EC;
constexpr uint32_t kPsmQueueSelect = 0x820C81B0;
constexpr uint32_t kPsmQueueHeadTail = 0x820C81B8;
constexpr uint32_t kPsmQueueCount = 0x820C81BC;
// Queues 0 to 30 are walked by their bit in the empty words; bit 31 is left out.
constexpr uint32_t kNamedQueues = 31;
// One word per AC with one bit for each of 32 stations; a set bit means that the queue is empty.
constexpr uint32_t kStationQueueEmpty[4] = {0x820C0500, 0x820C0540, 0x820C0580, 0x820C05C0};

// The named queues: queue i of the list is the chip's queue i % 16 of port
// i / 16 (the host interface, then the MAC).
struct Queue {
    uint32_t Number, Port;
};
Queue NamedQueue(uint32_t i) { return {i % 16, i / 16}; }

// Splits a word into two 12-bit counts, low half first: 0x00200010 prints 16 and then 32.
void TraceHalves(const char* what, uint32_t v) {
    DBGPRINT(DBG_INIT, kLevel, "%s 0x%08x: %u %u", what, v, v & 0xFFF, (v >> 16) & 0xFFF);
}

// One queue: selected, its head and tail packet ids and its count traced;
// the head descriptor asked of the firmware when wanted.
void ShowQueue(AdapterContext* adapter, uint32_t selectRegister, uint32_t headTail,
               uint32_t countRegister, uint32_t select, const char* name, uint32_t n,
               bool descriptors) {
    // The select has to be written first, as the two registers read below show whichever queue it
    // names.
    HW_IO_WRITE32(adapter, selectRegister, select);
    // Head and tail come from a single read, so they belong to the same moment.
    const uint32_t ends = Read(adapter, headTail);
    const uint32_t count = Read(adapter, countRegister) & 0xFFF;
    DBGPRINT(DBG_INIT, kLevel, "%s %u: head %u tail %u count %u", name, n, ends & 0xFFF,
             (ends >> 16) & 0xFFF, count);
    // An empty queue has no head packet to ask about. The request does not wait for its answer, so
    // descriptor lines can appear after those of later queues.
    if (count != 0 && descriptors) varna2x_show_txd_Info(adapter, ends & 0xFFF);
}

// ---- debug probes ----

struct Probe {
    uint32_t Select, Result;
};

void ProbeList(AdapterContext* adapter, const char* step, Probe p,
               std::initializer_list<uint32_t> selects) {
    // One result register serves the whole list, so each value is read before the next select goes
    // out.
    for (uint32_t s : selects) {
        HW_IO_WRITE32(adapter, p.Select, s);
        DBGPRINT(DBG_INIT, kLevel, "%s 0x%08x = 0x%08x", step, s, Read(adapter, p.Result));
    }
}

void ReadList(AdapterContext* adapter, const char* step, std::initializer_list<uint32_t> list) {
    for (uint32_t a : list) Trace(adapter, step, a);
}

void P1(AdapterContext* a) { ProbeList(a, "P1", {0xE0094, 0xE021C}, {0x0, 0x1, 0x2, 0x3, 0x4, 0x5}); }
void P2(AdapterContext* a) { ProbeList(a, "P2", {0xE00B4, 0xE0238}, {0x0, 0x1, 0x2, 0x3}); }
void P3(AdapterContext* a) {
    // P5 uses this register as well, with 0xA8. Each writes its own value first, so neither
    // depends on which ran before.
    HW_IO_WRITE32(a, 0xE00A0, 0xFFFC);
    Trace(a, "P3", 0xE022C);
    Trace(a, "P3", 0xE0234);
}
void P4(AdapterContext* a) {
    // Same select and result registers as P6, with a value outside the 1 to 4 that P6 goes
    // through.
    HW_IO_WRITE32(a, 0xE00AC, 0x81);
    Trace(a, "P4", 0xE023C);
}
void P5(AdapterContext* a) {
    HW_IO_WRITE32(a, 0xE00A0, 0xA8);
    ProbeList(a, "P5", {0xE00A8, 0xE022C}, {0x0, 0x1, 0x2, 0x3});
}
void P6(AdapterContext* a) { ProbeList(a, "P6", {0xE00AC, 0xE023C}, {0x1, 0x2, 0x3, 0x4}); }
void P7(AdapterContext* a) { ProbeList(a, "P7", {0xE0164, 0xE0168}, {0x0, 0x1, 0x2}); }
void P8(AdapterContext* a) { ProbeList(a, "P8", {0xE015C, 0xE02C8}, {0x0, 0x1, 0x2, 0x3, 0x4, 0x5}); }
void P9(AdapterContext* a) {
    ProbeList(a, "P9", {0xE0138, 0xE0150}, {0x10001, 0x20001, 0x10002, 0x20002, 0x10003});
}
void P10(AdapterContext* a) {
    HW_IO_WRITE32(a, 0xE00A4, 0x1);  // the list's first value, which is not 0
    Trace(a, "P10", 0xE0288);
}
void R1(AdapterContext* a) { Trace(a, "R1", 0xE0294); }
// 0 and 1 pick the first two sets, any other number the third. Set 1 includes 0x7C00E24C, which
// heron_show_debug_sop_info changes just before asking for it.
void R2(AdapterContext* a, uint32_t list) {
    if (list == 0) ReadList(a, "R2", {0xE0200, 0xE0204, 0xE0208});
    else if (list == 1) ReadList(a, "R2", {0x7C00E24C, 0xE0210});
    else ReadList(a, "R2", {0xE0280, 0xE0284});
}
void R3(AdapterContext* a) {
    HW_IO_WRITE32(a, 0xE0000, 1);
    Trace(a, "R3", 0xE0000);
    // A clear bit 0 is only warned about; the dump goes on with its next step.
    if ((Trace(a, "R3", 0xE02D4) & 1) == 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "connectivity bus does not answer");
    }
}
void R4(AdapterContext* a) { Trace(a, "R4", 0xF1000); }
// Steps through three settings of the remap register that AsicVarna2xReadChipId also uses. Each
// setting must be written before the reads that belong to it. The values read are dropped, so
// nothing of this shows in the log.
void M(AdapterContext* a) {
    HW_IO_WRITE32(a, 0x7C00E260, 0x18007000);
    for (uint32_t r : {0xE0108u, 0xE300Cu, 0xE3014u, 0xE0100u, 0xE0148u, 0xE2010u, 0xE2014u, 0xE2030u}) {
        Read(a, r);
    }
    HW_IO_WRITE32(a, 0x7C00E260, 0x18007001);
    Read(a, 0xE0200);
    HW_IO_WRITE32(a, 0x7C00E260, 0x18007401);
    Read(a, 0xE3E10);
}

}  // namespace

// A slot the chip left empty gets a line of its own, so a gap in the log can be told from a dump
// that printed nothing. The 1 passed to the packet buffer dump asks for head descriptors as well.
void HalShowHostCsrInfo(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    ChipOps& ops = adapter->ChipOps;
    if (ops.ShowHostCsrInfo != nullptr) ops.ShowHostCsrInfo(adapter);
    else DBGPRINT(DBG_INIT, kLevel, "no host register dump on this chip");
    if (ops.ShowHdmaInfo != nullptr) ops.ShowHdmaInfo(adapter);
    else DBGPRINT(DBG_INIT, kLevel, "no DMA ring dump on this chip");
    if (ops.ShowPacketBufferInfo != nullptr) ops.ShowPacketBufferInfo(adapter, 1);
    else DBGPRINT(DBG_INIT, kLevel, "no packet buffer dump on this chip");
    if (ops.ShowHifQueueInfo != nullptr) ops.ShowHifQueueInfo(adapter);
    else DBGPRINT(DBG_INIT, kLevel, "no packet switch dump on this chip");
}

// Runs the same dumps without the host registers and stays silent about empty slots. It answers
// success in all cases, a null adapter included.
NTSTATUS FuncGetPbmPsmHdmaInfo(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_SUCCESS;
    ChipOps& ops = adapter->ChipOps;
    if (ops.ShowHdmaInfo != nullptr) ops.ShowHdmaInfo(adapter);
    if (ops.ShowPacketBufferInfo != nullptr) ops.ShowPacketBufferInfo(adapter, 1);
    if (ops.ShowHifQueueInfo != nullptr) ops.ShowHifQueueInfo(adapter);
    return STATUS_SUCCESS;
}

void AsicVarna2xShowHostCsrInfo(AdapterContext* adapter) {
    Trace(adapter, "ownership", kOwnership);
    HW_IO_WRITE32(adapter, kHistoryEnable, Read(adapter, kHistoryEnable) | kHistoryReadable);
    Trace(adapter, "history enable", kHistoryEnable);
    // Clears bits 2 to 6 and sets bit 7. With that select, bits 17 to 21 of the value register are
    // taken as the index of the newest entry.
    HW_IO_WRITE32(adapter, kHistorySelect, (Read(adapter, kHistorySelect) & ~0x7Cu) | 0x80);
    Trace(adapter, "history select", kHistorySelect);
    uint32_t newest = Bits(Read(adapter, kHistoryValue), 17, 21);
    // The index is read afresh on each turn, and the last one read is where the walk below starts.
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t v = Read(adapter, kHistoryValue);
        newest = Bits(v, 17, 21);
        DBGPRINT(DBG_INIT, kLevel, "history index %u: 0x%08x = 0x%08x", newest, kHistoryValue, v);
    }
    for (uint32_t i = 0; i < 32; ++i) {
        // Walks back from the newest entry around a ring of 32: from 2 the order is 2, 1, 0, 31,
        // 30. The mask also takes care of the unsigned wrap below zero.
        const uint32_t entry = (newest - i) & 31;
        // Puts the entry number in bits 2 to 6 and clears bit 7, which was set for reading the
        // index; entry 5 gives 0x14.
        HW_IO_WRITE32(adapter, kHistorySelect, (Read(adapter, kHistorySelect) & ~0xFCu) | entry * 4);
        Trace(adapter, "history select", kHistorySelect);
        for (uint32_t k = 0; k < 10; ++k) {
            DBGPRINT(DBG_INIT, kLevel, "history %u: 0x%08x", entry, Read(adapter, kHistoryValue));
        }
    }
    HW_IO_WRITE32(adapter, kHistoryEnable, Read(adapter, kHistoryEnable) & ~kHistoryReadable);
}

void osprey_show_hdma_info(AdapterContext* adapter) {
    ShowEngine(adapter, 0);
    ShowEngine(adapter, 1);
}

// Stays with engine 0, so none of the second engine's registers at 0x54000000 are touched.
void wren_show_hdma_info(AdapterContext* adapter) { ShowEngine(adapter, 0); }

void osprey_show_pbm_info(AdapterContext* adapter, uint8_t dumpDescriptors) {
    // Bit 31 gives the page size, and two page counts share the rest of the word, in bits 17 to 25
    // and 0 to 11.
    const uint32_t page = Read(adapter, 0x820C0004);
    DBGPRINT(DBG_INIT, kLevel, "packet buffer: page %u bytes, %u and %u pages",
             (page >> 31) != 0 ? 128u : 64u, Bits(page, 17, 25), Bits(page, 0, 11));
    const uint32_t empty = Trace(adapter, "queue empty", 0x820C0360);
    uint32_t stationEmpty[4];
    // The words are kept so that both station walks below work from one snapshot while traffic
    // goes on.
    for (uint32_t ac = 0; ac < 4; ++ac) stationEmpty[ac] = Trace(adapter, "station queues empty", kStationQueueEmpty[ac]);
    for (uint32_t a : {0x820C0380u, 0x820C0384u}) TraceHalves("group", Read(adapter, a));
    const uint32_t pairs[5][2] = {{0x820C000C, 0x820C0388}, {0x820C0014, 0x820C0390},
                                  {0x820C0018, 0x820C0394}, {0x820C0010, 0x820C038C},
                                  {0x820C0100, 0x820C0140}};
    for (const auto& p : pairs) {
        TraceHalves("group", Read(adapter, p[0]));
        TraceHalves("group", Read(adapter, p[1]));
    }
    // The last pair above has already traced these two registers; they are read again to be tested
    // station by station.
    const uint32_t paused = Read(adapter, 0x820C0100);
    const uint32_t pausedHard = Read(adapter, 0x820C0140);
    // Bit 24 stands for queue 8 of port 1; when it is marked empty this listing is skipped. The
    // walk over the station queues further down does not depend on it.
    if ((empty & (1u << 24)) == 0) {
        for (uint32_t ac = 0; ac < 4; ++ac) {
            for (uint32_t s = 0; s < 32; ++s) {
                if ((stationEmpty[ac] & (1u << s)) == 0) {
                    DBGPRINT(DBG_INIT, kLevel, "AC%u station %u has frames", ac, s);
                }
            }
        }
    }
    for (uint32_t i = 0; i < kNamedQueues; ++i) {
        if ((empty & (1u << i)) != 0) continue;
        const Queue q = NamedQueue(i);
        // The select has bit 31 set, the port from bit 24 and the queue number from bit 10: i = 17
        // is queue 1 of port 1 and gives 0x81000400.
        ShowQueue(adapter, kPbmQueueSelect, kPbmQueueHeadTail, kPbmQueueCount,
                  0x80000000u | (q.Port & 0x7F) << 24 | q.Number << 10, "queue", i,
                  dumpDescriptors != 0);
    }
    static const char* const kStateNames[] = {"running", "paused", "stopped"};
    for (uint32_t ac = 0; ac < 4; ++ac) {
        for (uint32_t s = 0; s < 32; ++s) {
            if ((stationEmpty[ac] & (1u << s)) != 0) continue;
            uint32_t state = 0;
            // pausedHard is tested first, so it wins when a station has its bit set in both words.
            // The words are looked up for AC0 alone.
            if (ac == 0 && (pausedHard & (1u << s)) != 0) state = 1;
            else if (ac == 0 && (paused & (1u << s)) != 0) state = 2;
            DBGPRINT(DBG_INIT, kLevel, "AC%u station %u %s", ac, s, kStateNames[state]);
            // Here the AC takes the place of the port and the station goes in the low bits: AC2,
            // station 5 gives 0x82000805.
            ShowQueue(adapter, kPbmQueueSelect, kPbmQueueHeadTail, kPbmQueueCount,
                      0x80000800u | ac << 24 | s, "station queue", s, dumpDescriptors != 0);
        }
    }
    Trace(adapter, "free", 0x820C0304);
    Trace(adapter, "reserved", 0x820C0308);
}

void osprey_show_psm_info(AdapterContext* adapter) {
    const uint32_t page = Read(adapter, 0x820C8004);
    // Same layout as the packet buffer's page word, but bit 31 chooses between 256 and 128 bytes.
    DBGPRINT(DBG_INIT, kLevel, "packet switch: page %u bytes, %u and %u pages",
             (page >> 31) != 0 ? 256u : 128u, Bits(page, 17, 25), Bits(page, 0, 11));
    const uint32_t empty = Trace(adapter, "queue empty", 0x820C80B0);
    TraceHalves("group", Read(adapter, 0x820C8380));
    TraceHalves("group", Read(adapter, 0x820C8384));
    // Pairs of words 8 bytes apart; the last pair is at 0x820C8070 and 0x820C8074.
    for (uint32_t g = 0; g < 13; ++g) {
        TraceHalves("group counter", Read(adapter, 0x820C8010 + 8 * g));
        TraceHalves("group counter", Read(adapter, 0x820C8014 + 8 * g));
    }
    for (uint32_t b = 0; b < 4; ++b) DBGPRINT(DBG_INIT, kLevel, "bit %u: %u", b, (empty >> b) & 1);
    DBGPRINT(DBG_INIT, kLevel, "%s", "\t\tHIF Q0/1/2/3/4/5/6/7/8/9/10/11");
    // The bits are not in queue order: Q0 to Q7 are bits 8 to 15, Q8 to Q11 are bits 4 to 7. A 1
    // means empty.
    DBGPRINT(DBG_INIT, kLevel, "\t\t%u/%u/%u/%u/%u/%u/%u/%u/%u/%u/%u/%u", (empty >> 8) & 1,
             (empty >> 9) & 1, (empty >> 10) & 1, (empty >> 11) & 1, (empty >> 12) & 1,
             (empty >> 13) & 1, (empty >> 14) & 1, (empty >> 15) & 1, (empty >> 4) & 1,
             (empty >> 5) & 1, (empty >> 6) & 1, (empty >> 7) & 1);
    for (uint32_t b = 16; b <= 27; ++b) DBGPRINT(DBG_INIT, kLevel, "bit %u: %u", b, (empty >> b) & 1);
    DBGPRINT(DBG_INIT, kLevel, "bit 31: %u", empty >> 31);
    for (uint32_t i = 0; i < kNamedQueues; ++i) {
        if ((empty & (1u << i)) != 0) continue;
        const Queue q = NamedQueue(i);
        // The select is built as for the packet buffer but goes to the switch's own registers, and
        // no descriptors are requested.
        ShowQueue(adapter, kPsmQueueSelect, kPsmQueueHeadTail, kPsmQueueCount,
                  0x80000000u | (q.Port & 0x7F) << 24 | q.Number << 10, "switch queue", i, false);
    }
    Trace(adapter, "free", 0x820C8034);
    Trace(adapter, "reserved", 0x820C8038);
}

bool osprey_show_debug_sop_info(AdapterContext* a, uint8_t mode) {
    // The answer is true even for a mode that prints nothing, so it does not tell whether a dump
    // took place.
    if (mode > 1) return true;
    P1(a);
    P2(a);
    P3(a);
    if (mode == 1) {
        P10(a);
        // This value is in place for the length of P9 and is replaced by 0 right after it.
        HW_IO_WRITE32(a, 0xDF000, 0x00FF001C);
        P9(a);
        HW_IO_WRITE32(a, 0xDF000, 0);
        M(a);
    }
    return true;
}

bool heron_show_debug_sop_info(AdapterContext* a, uint8_t mode) {
    if (mode == 0) {
        R1(a);
        P8(a);
        P1(a);
        P4(a);
        P3(a);
        return true;
    }
    if (mode != 1) return true;
    P8(a);
    P9(a);
    R1(a);
    R2(a, 0);
    R3(a);
    M(a);
    P7(a);
    // R2 with list 1 reads this same register, so it has to run while the extra bits are set. The
    // saved word then puts the register back.
    const uint32_t saved = Read(a, 0x7C00E24C);
    HW_IO_WRITE32(a, 0x7C00E24C, saved | 0x1845184F);
    R2(a, 1);
    HW_IO_WRITE32(a, 0x7C00E24C, saved);
    P1(a);
    P5(a);
    P6(a);
    R2(a, 2);
    R4(a);
    const bool running = a->ChipOps.IsFwRunning != nullptr && a->ChipOps.IsFwRunning(a);
    // The query below waits for its answer, so it is sent only with the firmware running, a port
    // present and no command timed out. Otherwise the dump would sit waiting for firmware that
    // does not answer.
    if (running && a->Ports[0] != nullptr && a->CmdTimedOut.load() == 0) {
        // The first four bytes are the address 0x810F0000, low byte first.
        uint8_t payload[8] = {0x00, 0x00, 0x0F, 0x81, 0, 0, 0, 0};
        const NTSTATUS status = ZqCmdSendSetQueryRequest(
            a->Ports[0], 0xC0, FW_CMD_CLASS_NORMAL, 0, FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT,
            payload, sizeof payload, nullptr, nullptr, 0);
        DBGPRINT(DBG_INIT, kLevel, "firmware read of 0x810F0000: 0x%08x",
                 static_cast<uint32_t>(status));
    }
    return true;
}

// Works by register access alone: neither mode sends a firmware query or touches 0x7C00E24C.
bool wren_show_debug_sop_info(AdapterContext* a, uint8_t mode) {
    if (mode == 0) {
        R1(a);
        P1(a);
        P4(a);
        P3(a);
        P6(a);
        P8(a);
    } else if (mode == 1) {
        P7(a);
        P1(a);
        P5(a);
        P6(a);
        M(a);
        P8(a);
        R1(a);
        R2(a, 0);
        R3(a);
        R4(a);
        P9(a);
    }
    return true;
}

void osprey_show_lowpower_info(AdapterContext* adapter) {
    // Sampled once, so that taking ownership here and handing it back at the end match even if
    // LowPowerMode changes in between. The trace below reads the mode again and may show another
    // value.
    const bool lowPower = adapter->LowPowerMode.load() != 0;
    if (lowPower) NdisCommonHifPmSetDriverOwn(adapter);
    DBGPRINT(DBG_INIT, kLevel, "LowPowerEnable %u LPSupportNonMS %u low-power mode %u modern standby %u",
             static_cast<uint32_t>(adapter->Registry.LowPowerEnable),
             static_cast<uint32_t>(adapter->Registry.LPSupportNonMS),
             static_cast<uint32_t>(adapter->LowPowerMode.load()),
             GetModStdbyCapabilityLaptop(adapter) ? 1u : 0u);
    const uint32_t capReg = adapter->ChipInfo.L1ssCapReg;
    DBGPRINT(DBG_INIT, kLevel, "L1 substates register 0x%08x mark %u", capReg,
             static_cast<uint32_t>(adapter->L1ssCapable));
    Trace(adapter, "low power", 0x74030150);
    // An address of 0 means there is no such register to read.
    if (capReg != 0) Trace(adapter, "L1 substates", capReg);
    for (uint32_t r : {0xAE100u, 0xE0214u, 0xE0220u, 0xE0230u, 0xE023Cu, 0xC1104u, 0xE02CCu,
                       0xAE040u, 0xAE000u, 0xAE010u, 0x24410u, 0xC1000u, 0xC0044u}) {
        Trace(adapter, "low power", r);
    }
    if (lowPower) NdisCommonHifPmSetFwOwn(adapter, 0);
}

int32_t osprey_show_thermal_temperature(AdapterContext* adapter) {
    // Efuse block 0x420; whatever the block holds is used when the read fails.
    uint8_t request[EFUSE_READ_REQUEST_LENGTH] = {0x20, 0x04};
    // Without a port no request goes out and the block's present content is used. The request
    // begins with 0x0420, low byte first.
    if (adapter->Ports[0] != nullptr) {
        ZqCmdSendSetQueryRequest(adapter->Ports[0], 0xED, FW_CMD_CLASS_NORMAL, EFUSE_READ_EXT_ID,
                                 FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, request, sizeof request,
                                 nullptr, nullptr, 0);
    }
    const int32_t calibration = adapter->EfuseBlock[9] & 0x7F;
    const int32_t sensor = static_cast<int32_t>(Read(adapter, 0x7C002000) & 0xFF);
    // A sensor step counts as 2.08 degrees, starting from 28 at the calibration value. Sensor 70
    // with calibration 60 gives 2080 / 100 = 20, so 48. The division cuts toward zero: sensor 55
    // gives -10, so 18.
    const int32_t celsius = (sensor - calibration) * 208 / 100 + 28;
    DBGPRINT(DBG_INIT, kLevel, "temperature: sensor %d calibration %d: %d C", sensor, calibration,
             celsius);
    return celsius;
}

namespace {

void OnTxdAnswer(AdapterContext*, void*, uintptr_t, std::span<const uint8_t> event) {
    constexpr size_t kPayloadAt = 12;
    // An event shorter than its 12 leading bytes is passed on as null, so that one place reports a
    // missing answer. An 80-byte event leaves 68 bytes, the least the printer accepts.
    if (event.size() < kPayloadAt) {
        varna2x_event_dump_txd_mem(nullptr, 0);
        return;
    }
    varna2x_event_dump_txd_mem(event.data() + kPayloadAt,
                               static_cast<uint32_t>(event.size() - kPayloadAt));
}

}  // namespace

void varna2x_show_txd_Info(AdapterContext* adapter, uint32_t packetId) {
    // Ids are 12 bits wide, and 4095, the field with all bits set, is refused along with anything
    // larger.
    if (adapter == nullptr || packetId > 4094 || adapter->Ports[0] == nullptr) return;
    // The answer comes in the event the callback reads: no buffer has to
    // outlive a firmware that never answers.
    uint8_t query[68] = {};
    // The id goes in the upper half beneath the 0xA000 mark: packet 0x123 gives 0xA1230000.
    const uint32_t head = (0xA000u | packetId) << 16;
    std::memcpy(query, &head, sizeof head);
    ZqCmdSendSetQueryRequestEvent(adapter->Ports[0], 0xED, FW_CMD_CLASS_NORMAL, 0, FW_CMD_QUERY,
                                  FW_CMD_OPTION_NO_WAIT, query, sizeof query, OnTxdAnswer, nullptr,
                                  sizeof query);
}

void varna2x_event_dump_txd_mem(const uint8_t* answer, uint32_t length) {
    // 68 bytes are 4 leading bytes and the 64-byte descriptor. The test has to come before the
    // fixed-size span, which does not check the length itself.
    if (answer == nullptr || length < 68) {
        DBGPRINT(DBG_INIT, kLevel, "descriptor answer missing (%u bytes)", length);
        return;
    }
    std::span<const uint8_t, 64> txd(answer + 4, 64);
    // The bytes run from highest to lowest, so a line reads as the little-endian word. All 16
    // words are shown raw, while the decoder covers the first eight.
    for (uint32_t w = 0; w < 16; ++w) {
        DBGPRINT(DBG_INIT, kLevel, "TXD word %u: %02x %02x %02x %02x", w, txd[4 * w + 3],
                 txd[4 * w + 2], txd[4 * w + 1], txd[4 * w]);
    }
    varna2x_dump_txd(txd);
}

void varna2x_dump_txd(std::span<const uint8_t, 64> txd) {
    uint32_t dw[8];
    for (uint32_t i = 0; i < 8; ++i) {
        // Assembled byte by byte, so neither the buffer's alignment nor the host's byte order
        // matters.
        dw[i] = static_cast<uint32_t>(txd[4 * i]) | static_cast<uint32_t>(txd[4 * i + 1]) << 8 |
                static_cast<uint32_t>(txd[4 * i + 2]) << 16 | static_cast<uint32_t>(txd[4 * i + 3]) << 24;
    }
    static const char* const kPacketFormat[] = {"cut_through", "store_forward", "cmd",
                                                "PDA_FW_Download"};
    static const char* const kHeaderFormat[] = {"Non-80211-Frame", "Command-Frame",
                                                "Normal-80211-Frame", "enhanced-80211-Frame"};
    // Pairs are given as low, high and printed as [high:low].
    const auto fields = [&](uint32_t w, std::initializer_list<std::pair<uint32_t, uint32_t>> list) {
        for (const auto& [low, high] : list) {
            DBGPRINT(DBG_INIT, kLevel, "DW%u[%u:%u] = 0x%x", w, high, low, Bits(dw[w], low, high));
        }
    };
    // A word 0 of 0x23000044 prints 68 bytes, format cmd and queue 17. The format and header
    // fields are two bits wide, so the four-entry name tables cover all their values.
    DBGPRINT(DBG_INIT, kLevel, "DW0 bytes %u format %s queue %u", Bits(dw[0], 0, 15),
             kPacketFormat[Bits(dw[0], 23, 24)], Bits(dw[0], 25, 31));
    const uint32_t header = Bits(dw[1], 16, 17);
    DBGPRINT(DBG_INIT, kLevel, "DW1 WLAN %u header %s", Bits(dw[1], 0, 9), kHeaderFormat[header]);
    // Bits 11 to 15 are split according to the header format: five single bits for 0, one field
    // for 2, two single bits for 3. Format 1 prints none of them.
    if (header == 0) fields(1, {{11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 15}});
    else if (header == 2) fields(1, {{11, 15}});
    else if (header == 3) fields(1, {{12, 12}, {13, 13}});
    fields(1, {{19, 19}, {18, 18}, {20, 22}, {23, 23}, {24, 29}, {31, 31}});
    fields(2, {{0, 3}, {4, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 12},
               {13, 13}, {14, 15}, {16, 23}, {24, 29}, {30, 30}, {31, 31}});
    fields(3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 10}, {11, 15}, {16, 27},
               {28, 28}, {29, 29}, {30, 30}, {31, 31}});
    fields(4, {{0, 31}});
    fields(5, {{0, 7}, {8, 8}, {9, 9}, {10, 10}, {16, 31}});
    fields(6, {{0, 2}, {3, 3}, {4, 7}, {10, 10}, {11, 11}, {12, 13}, {14, 15}, {16, 29},
               {30, 30}, {31, 31}});
    fields(7, {{0, 9}, {10, 10}});
    // Bits 11 to 15 of word 7 are shown only when bit 31 of word 2 is set.
    if (Bits(dw[2], 31, 31) != 0) fields(7, {{11, 15}});
    // Bits 16 to 27 are printed whole and then again in parts, so these ranges overlap.
    fields(7, {{16, 27}, {16, 19}, {20, 21}, {23, 25}, {26, 26}, {28, 28}, {29, 29}, {30, 31}});
}
