/*
 * Traces shared infrastructure registers of Osprey and Heron for bring-up diagnosis and sets up
 * Heron's time-out monitors. The public routines supply addresses, selectors and masks, while the
 * helpers do the register access and log at warning level. No value is returned or stored, so the
 * trace is the only result of a reader. Words behind a selector need a write first, then a read,
 * so their order matters.
 */
#include "driver/hal/common/hal_sysinfra.h"

#include <cstdint>
#include <initializer_list>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

// The selected debug word: the selector goes to one register, the word is
// read from the other.
constexpr uint32_t kDebugSelector = 0xE0138;
constexpr uint32_t kDebugWord = 0xE0150;
constexpr uint32_t kSelectorsGate = 1u << 8;

// Starting from 0 keeps the result defined even if the read macro stores nothing.
uint32_t Read(AdapterContext* adapter, uint32_t address) {
    uint32_t value = 0;
    HW_IO_READ32(adapter, address, &value);
    return value;
}

// Reads and traces one register under the reader's name and line.
uint32_t Dump(AdapterContext* adapter, const char* routine, int line, uint32_t address) {
    const uint32_t value = Read(adapter, address);
    DBGPRINT(DBG_INIT, DBG_LVL_WARN, "%s:%d 0x%08x = 0x%08x", routine, line, address, value);
    return value;
}

// The caller passes its own __func__ and __LINE__, since taken here they would name the helper.
// One list shares one line number, so the address tells its entries apart.
void DumpAll(AdapterContext* adapter, const char* routine, int line,
             std::initializer_list<uint32_t> addresses) {
    for (uint32_t a : addresses) Dump(adapter, routine, line, a);
}

// The gate register, then, when its bit 8 is set, each selector's word.
void DumpSelected(AdapterContext* adapter, const char* routine, int line, uint32_t gate,
                  std::initializer_list<uint32_t> selectors) {
    // The gate value is traced even when bit 8 is clear; the selector register then stays
    // untouched.
    if ((Dump(adapter, routine, line, gate) & kSelectorsGate) == 0) return;
    for (uint32_t s : selectors) {
        // Write and read are a pair: another selector written in between would change which word
        // is traced. The last selector stays set afterwards.
        HW_IO_WRITE32(adapter, kDebugSelector, s);
        const uint32_t word = Read(adapter, kDebugWord);
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "%s:%d selector 0x%05x = 0x%08x", routine, line, s, word);
    }
}

// Read-modify-write, then the result read back and traced.
void Modify(AdapterContext* adapter, const char* routine, int line, uint32_t address,
            uint32_t keep, uint32_t set) {
    // Bits in neither mask are cleared, and a bit in set ends as 1 whatever keep says.
    HW_IO_WRITE32(adapter, address, (Read(adapter, address) & keep) | set);
    Dump(adapter, routine, line, address);
}

}  // namespace

void OspreySysInfraDbgNo3(AdapterContext* adapter) {
    DumpSelected(adapter, __func__, __LINE__, 0x7C02F000,
                 {0x30001, 0x20001, 0x10001, 0x20002, 0x10002, 0x20003, 0x10003, 0x50004,
                  0x40004, 0x30004, 0x20004, 0x10004, 0x20005, 0x10005});
}

void OspreySysInfraDbgNo7No8(AdapterContext* adapter) {
    DumpAll(adapter, __func__, __LINE__, {0x7C00E2A8, 0x7C00E2B0});
}

void HeronSysInfraDbgOther(AdapterContext* adapter) {
    DumpAll(adapter, __func__, __LINE__,
            {0x7C001514, 0x7C001504, 0x7C001564, 0x7C001554, 0x7C001544, 0x7C001524, 0x7C001534});
    // Must precede the second list, which begins by reading this same register back.
    HW_IO_WRITE32(adapter, 0xE0000, 1);
    DumpAll(adapter, __func__, __LINE__, {0xE0000, 0xE014C, 0xF1000});
}

void HeronSysInfraDbgNo3No4(AdapterContext* adapter) {
    DumpAll(adapter, __func__, __LINE__, {0x7C00E2A8, 0x7C00E2B0});
}

void HeronSysInfraDbgNo5No6(AdapterContext* adapter) {
    DumpAll(adapter, __func__, __LINE__, {0x7C00E2A0});
}

void HeronSysInfraDbgNo7(AdapterContext* adapter) {
    DumpAll(adapter, __func__, __LINE__,
            {0xE0414, 0xE0418, 0xE042C, 0xE0430, 0xE041C, 0xE0420, 0xE0410});
}

void HeronSysInfraDbgNo8(AdapterContext* adapter) {
    DumpSelected(adapter, __func__, __LINE__, 0x7C00F000,
                 {0x10001, 0x20001, 0x10002, 0x20002, 0x30002, 0x10003, 0x20003, 0x30003,
                  0x10004, 0x20004, 0x10005});
}

void HeronSysInfraDbgNo9(AdapterContext* adapter) {
    DumpAll(adapter, __func__, __LINE__, {0x7C00E370});
}

void HeronSysInfraSystrapParse(AdapterContext* adapter) {
    Dump(adapter, __func__, __LINE__, 0x7C060294);
}

void HeronSysInfraCfgClkParse(AdapterContext* adapter) {
    for (uint32_t i = 0; i <= 5; ++i) {
        // The index selects what the next read returns; 5 remains written after the loop.
        HW_IO_WRITE32(adapter, 0x7C06015C, i);
        const uint32_t clock = Read(adapter, 0x7C0602C8);
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "%s:%d clock %u = 0x%08x", __func__, __LINE__, i, clock);
    }
}

void HeronEnableOffDomainTimeout(AdapterContext* adapter) {
    // Bits 7 to 14 end as 0x100 and bits 0 to 2 as 1; the rest is kept. For example, 0x7F80
    // becomes 0x0107.
    Modify(adapter, __func__, __LINE__, 0x7C00E300, 0xFFFF817F, 0x107);
}

void HeronEnableOnDomainTimeout(AdapterContext* adapter) {
    // Here bits 7 to 14 end as 0x80: 0x7F00 becomes 0x0087.
    Modify(adapter, __func__, __LINE__, 0x7C00E31C, 0xFFFF80FF, 0x87);
}

void HeronEnableVDNRBusDebugMonitorTimeoutFunction(AdapterContext* adapter) {
    constexpr uint32_t kMonitor = 0x7C00F000;
    constexpr uint32_t kHold = 1u << 9;
    HW_IO_WRITE32(adapter, kMonitor, Read(adapter, kMonitor) | kHold);
    // The mask keeps bit 9, so the hold lasts while the upper half and bits 2 to 4 change. From
    // 0x12340100 the steps give 0x12340300, 0x23BC031C, then 0x23BC011C. Bit 8, the gate
    // HeronSysInfraDbgNo8 tests in this register, is preserved.
    HW_IO_WRITE32(adapter, kMonitor, (Read(adapter, kMonitor) & 0xFFE3) | 0x23BC001C);
    HW_IO_WRITE32(adapter, kMonitor, Read(adapter, kMonitor) & ~kHold);
    Dump(adapter, __func__, __LINE__, kMonitor);
}
