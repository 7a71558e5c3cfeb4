/*
 * Builds small firmware commands and sends them through the adapter's first port, returning the
 * sender's status unchanged. Only the capability query waits for its answer; the start-up and
 * register commands are sent without waiting, so their status says nothing about the firmware
 * having acted.
 */
#include "driver/hal/common/hal_postdl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"

void HalPostDlResetSequence(AdapterContext* adapter) {
    adapter->SeqTokens[SEQ_TOKEN_FW_CMD].store(0);
}

NTSTATUS HalPostDlQueryCapability(AdapterContext* adapter) {
    const NTSTATUS status = ZqCmdSendSetQueryRequest(
        adapter->Ports[0], POSTDL_CMD_CAPABILITY, FW_CMD_CLASS_NORMAL, 0, FW_CMD_QUERY,
        FW_CMD_OPTION_QUERY_WAIT, nullptr, 0, nullptr, nullptr, 0);
    DBGPRINT(DBG_INIT, status == STATUS_SUCCESS ? DBG_LVL_INFO : DBG_LVL_ERROR,
             "capability query: 0x%08x", static_cast<uint32_t>(status));
    return status;
}

NTSTATUS HalPostDlStartupConfig(AdapterContext* adapter) {
    // Zeroed first, so the ten bytes after the leading 16-bit 1 go out as 0.
    uint8_t payload[POSTDL_STARTUP_LENGTH] = {};
    ByteWriter w(payload);
    w.U16(0, 1);
    return ZqCmdSendSetQueryRequest(adapter->Ports[0], POSTDL_CMD_STARTUP, FW_CMD_CLASS_NORMAL, 0,
                                    FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, payload, sizeof(payload),
                                    nullptr, nullptr, 0);
}

NTSTATUS HalPostDlWriteRegister(AdapterContext* adapter, uint32_t address, uint32_t value) {
    uint8_t payload[8] = {};
    ByteWriter w(payload);
    w.U32(0, address);
    w.U32(4, value);
    return ZqCmdSendSetQueryRequest(adapter->Ports[0], POSTDL_CMD_REGISTER, FW_CMD_CLASS_NORMAL, 0,
                                    FW_CMD_SET, FW_CMD_OPTION_NO_WAIT, payload, sizeof(payload),
                                    nullptr, nullptr, 0);
}

NTSTATUS HalPostDlSendText(AdapterContext* adapter, const char* text, uint16_t lengthField) {
    ChipConfigRecord record{};
    // Stored as the caller gives it, independent of how much text is copied below.
    record.TextLength = lengthField;
    // Copying at most one byte less than the field keeps the zeroed record's final byte as
    // terminator.
    const size_t length = std::min(std::strlen(text), sizeof(record.Text) - 1);
    std::memcpy(record.Text, text, length);
    return ZqCmdSetChipConfig(adapter, &record);
}

NTSTATUS HalPostDlSendNamedValue(AdapterContext* adapter, const char* name, int value) {
    char text[sizeof(ChipConfigRecord::Text)];
    std::snprintf(text, sizeof(text), "%s %d", name, value);
    // The value's digits don't count: "abc" with 7 sends "abc 7" and length 5.
    return HalPostDlSendText(adapter, text, static_cast<uint16_t>(std::strlen(name) + 2));
}

void HalPostDlStall(void) {
    // Busy-waits 20 x 50 us, about 1 ms in all, without giving up the processor.
    for (uint32_t i = 0; i < POSTDL_STALLS; ++i) NdisStallExecution(POSTDL_STALL_US);
}
