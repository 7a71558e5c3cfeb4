// Firmware commands: the transport (message records, the ring of twenty
// in-flight slots, waits, completion matching, deferred callbacks, flush and
// reset), the legacy framing with its routing by chip and firmware state, the
// expected-event tables, and the chip configuration text commands.
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// ---------------------------------------------------------------- wire formats

// The 32-byte transmit descriptor in front of every command.
struct CmdTxDescriptor {
    uint32_t Dw0;  // bits 0-15 total length, bit 23 command id 0, bit 24, bit 30 newer generation
    uint32_t Dw1;
    uint32_t Reserved[6];
};
static_assert(sizeof(CmdTxDescriptor) == 32);

// The 32-byte legacy command header behind the descriptor.
struct CmdMsgHeader {
    uint16_t Length;  // payload + 32
    uint16_t QueueId;
    uint8_t CommandId;
    uint8_t PacketType;  // 0xA0
    uint8_t SetQuery;    // 1 set, 0 query
    uint8_t Sequence;
    uint8_t Reserved0;
    uint8_t ExtendedId;
    uint8_t Reserved1;
    uint8_t Option;  // 0 in legacy headers; bit 1 marks a unified header at the same place
    uint8_t Reserved2[20];
};
static_assert(sizeof(CmdMsgHeader) == 32);
static_assert(offsetof(CmdMsgHeader, CommandId) == 4);
static_assert(offsetof(CmdMsgHeader, Sequence) == 7);
static_assert(offsetof(CmdMsgHeader, ExtendedId) == 9);
static_assert(offsetof(CmdMsgHeader, Option) == 11);

// Payload of the text configuration command 0xCA.
struct ChipConfigRecord {
    uint8_t Head[4];      // byte 2: record kind, 0 = a text line
    uint16_t TextLength;  // as each line builder defines it
    uint8_t Reserved[2];
    char Text[320];  // NUL-terminated, at most 319 characters
};
static_assert(sizeof(ChipConfigRecord) == 328);
static_assert(offsetof(ChipConfigRecord, TextLength) == 4);
static_assert(offsetof(ChipConfigRecord, Text) == 8);

inline constexpr uint32_t CMD_TX_DESCRIPTOR_LENGTH = sizeof(CmdTxDescriptor);
inline constexpr uint32_t CMD_LEGACY_HEADER_LENGTH = 64;  // descriptor + CmdMsgHeader
inline constexpr uint32_t CMD_UNIFIED_HEADER_LENGTH = 48;  // descriptor + UniCmdHeader

// ---------------------------------------------------------------- constants

inline constexpr uint8_t FW_CMD_CLASS_NORMAL = 0xED;
inline constexpr uint8_t FW_CMD_CLASS_DOWNLOAD_DATA = 0xEE;
inline constexpr uint8_t FW_CMD_SET = 1;
inline constexpr uint8_t FW_CMD_QUERY = 0;
// Options: bit 0 waits for the response event; the others wait only for the
// command to leave on the ring.
inline constexpr uint8_t FW_CMD_OPTION_QUERY_WAIT = 5;
inline constexpr uint8_t FW_CMD_OPTION_NO_WAIT = 8;
inline constexpr uint8_t FW_CMD_OPTION_WAIT_RESPONSE = 13;
inline constexpr uint8_t FW_CMD_OPTION_NO_WAIT_16 = 16;
inline constexpr uint8_t FW_CMD_OPTION_DOWNLOAD_WAIT = 23;

inline constexpr uint16_t FW_EVENT_NONE_LEGACY = 0xFE;
inline constexpr uint16_t FW_EVENT_NONE_UNIFIED = 129;
inline constexpr uint16_t FW_EXT_EVENT_NONE = 255;
inline constexpr uint32_t FW_TX_DONE_LEGACY = 254;
inline constexpr uint32_t FW_TX_DONE_UNIFIED = 129;

inline constexpr uint32_t INTERNAL_CMD_FW_CMD_CALLBACK = 0x10000039;

// ---------------------------------------------------------------- bus hook

// Hands one framed command to the bus (command ring when the message's
// CommandRing is 1, firmware-download ring when 0). By default the chip's
// command-send operation (NdisCommonHifCmdSendMsg); a chip without one, or no
// hook at all, fails commands with STATUS_NOT_SUPPORTED. Whoever
// takes the message onto the ring calls ZqCmdMarkSlotPosted and, when the
// descriptor is done, ZqCmdEventCompleteWaitingFwCmd with the transmit-done
// code.
using FwCmdBusSendFn = NTSTATUS (*)(AdapterContext* adapter, CmdMsg* message);
extern FwCmdBusSendFn gFwCmdBusSend;

// ---------------------------------------------------------------- sending

// Sends one firmware command described in legacy terms and, when bit 0 of
// the option is set, waits for its answer. Without a callback, context and
// argument are the caller's response buffer and its length: an answer whose
// payload has exactly that length is copied into it. With a callback, it
// runs on the control thread once the answer has arrived.
// Results: 0 sent (and answered); STATUS_PENDING queued from above
// PASSIVE_LEVEL (sent later; the callback reports the answer);
// STATUS_INVALID_PARAMETER a response buffer without a callback from above
// PASSIVE_LEVEL (the answer would outlive the caller's buffer);
// STATUS_UNSUCCESSFUL refused; STATUS_INSUFFICIENT_RESOURCES; STATUS_TIMEOUT;
// STATUS_CANCELLED flushed by recovery; or the bus failure status.
NTSTATUS ZqCmdSendSetQueryRequest(PortContext* port, uint8_t commandId, uint8_t commandClass,
                                  uint8_t extendedId, uint8_t setQuery, uint8_t option,
                                  const uint8_t* payload, uint16_t payloadLength,
                                  FwCmdCallback callback, void* callbackContext,
                                  uint32_t callbackArgument);
// The same, for callers that read the answering event themselves.
NTSTATUS ZqCmdSendSetQueryRequestEvent(PortContext* port, uint8_t commandId,
                                       uint8_t commandClass, uint8_t extendedId,
                                       uint8_t setQuery, uint8_t option, const uint8_t* payload,
                                       uint16_t payloadLength, FwCmdEventCallback callback,
                                       void* callbackContext, uint32_t callbackArgument);

// Both callback kinds of one command.
struct FwCmdCallbacks {
    FwCmdCallback Completion = nullptr;
    FwCmdEventCallback OnEvent = nullptr;
};

// The legacy framing routines (first generation; newer generation before its
// firmware runs).
NTSTATUS ZqCmdRequestVarna2x(PortContext* port, uint8_t commandId, uint8_t commandClass,
                             uint8_t extendedId, uint8_t setQuery, uint8_t option,
                             std::span<const uint8_t> payload, FwCmdCallbacks callbacks,
                             void* callbackContext, uint32_t callbackArgument);
NTSTATUS ZqCmdSendSetQueryCmdAdv(PortContext* port, uint8_t commandId, uint8_t commandClass,
                                 uint8_t extendedId, uint8_t setQuery, uint8_t option,
                                 std::span<const uint8_t> payload, FwCmdCallbacks callbacks,
                                 void* callbackContext, uint32_t callbackArgument);

// ---------------------------------------------------------------- transport

// The first chip generation speaks only the legacy format.
bool ZqCmdIsFirstGenerationChip(uint16_t deviceId);

CmdMsg* ZqCmdAllocCmdMsg(AdapterContext* adapter, uint32_t size);
// Drops the caller's reference; the message goes back to its pool or is
// freed once nobody holds it.
void ZqCmdFreeCmdMsg(AdapterContext* adapter, CmdMsg* message);
uint16_t ZqCmdGetQueueId(uint8_t commandClass);
bool ZqCmdMsgIsUnified(const CmdMsg* message);

// Claims the slot at the write index; FW_CMD_NO_SLOT when it is busy.
uint32_t ZqCmdStoreInfo(AdapterContext* adapter, CmdMsg* message, FwCmdCallbacks callbacks);
NTSTATUS ZqCmdEnqueueFWCmd(AdapterContext* adapter, PortContext* port, CmdMsg* message,
                           FwCmdCallbacks callbacks);
// A command queued at PASSIVE_LEVEL whose caller waits for it later, so that
// it can queue the next ones meanwhile (the download's data chunks).
struct FwCmdInFlight {
    AdapterContext* Adapter = nullptr;
    CmdMsg* Msg = nullptr;  // the caller's reference, dropped by the wait
    uint32_t Index = FW_CMD_NO_SLOT;
    NTSTATUS Status = STATUS_SUCCESS;  // the result once waited for
};
// Claims a slot for a command without callbacks and wakes the command thread
// without waiting: STATUS_PENDING with the caller's reference to the message
// moved into *inFlight, or why it was refused (the caller still owns the
// message). PASSIVE_LEVEL only (STATUS_INVALID_PARAMETER above it).
NTSTATUS ZqCmdEnqueueFWCmdInFlight(AdapterContext* adapter, PortContext* port, CmdMsg* message,
                                   FwCmdInFlight* inFlight);
// The wait ZqCmdEnqueueFWCmd would have done, with the same results; the
// message is dropped. Without a command in flight it returns the status kept
// in *inFlight.
NTSTATUS ZqCmdWaitInFlight(FwCmdInFlight* inFlight);
// ZqCmdSendSetQueryRequest for a command without answer or callback, left in
// flight: STATUS_PENDING with *inFlight to wait for, or the command's final
// status (also kept in *inFlight) when it did not stay in flight: refused,
// sent through the test seam, or sent from above PASSIVE_LEVEL.
NTSTATUS ZqCmdSendSetQueryRequestInFlight(PortContext* port, uint8_t commandId,
                                          uint8_t commandClass, uint8_t extendedId,
                                          uint8_t setQuery, uint8_t option,
                                          const uint8_t* payload, uint16_t payloadLength,
                                          FwCmdInFlight* inFlight);
// Waits on a slot event; a time-out (not while closing, and not of a command
// claimed before the last reset began, whose epoch is recoveryEpoch) marks the
// command path timed out, writes the event-log entry and asks for recovery
// type 2. timeout100ns: relative (negative); 0 means 30 seconds.
NTSTATUS ZqCmdEventWait(AdapterContext* adapter, KEVENT* event, int64_t timeout100ns,
                        uint32_t recoveryEpoch);
// One pass of the firmware-command thread: sends every queued command, in
// the order the commands claimed their slots.
NTSTATUS ZqCmdDequeueFWCmd(AdapterContext* adapter);
// Run by the firmware-command thread on every wake-up: ends each parked
// command whose time limit has passed with STATUS_TIMEOUT (its callback is
// dropped) and then handles the time-out as a waiting caller's would.
// Returns the time (100 ns) until the next parked command's limit, 0 when
// none is pending.
int64_t ZqCmdExpireParkedCmds(AdapterContext* adapter);
// Called by the ring when it has taken the command's descriptor, with the
// message's SlotTicket.
void ZqCmdMarkSlotPosted(AdapterContext* adapter, uint32_t slotTicket);
// Completes the command that a transmit-done report (type FW_TX_DONE_*, the
// message's SlotTicket) or a firmware event (its id, the event from its
// header on, FW_CMD_NO_SLOT) answers. A transmit-done whose ticket belongs
// to an earlier use of the slot completes nothing. Returns the slot index
// handled, or FW_CMD_NO_SLOT.
uint32_t ZqCmdEventCompleteWaitingFwCmd(AdapterContext* adapter, uint32_t type,
                                        std::span<const uint8_t> event, uint32_t slotTicket,
                                        NTSTATUS status, bool unified);
// Copies an answer payload into the buffer of the waiting command with the
// event's id and sequence, when the lengths match exactly.
void ZqCmdUpdateCmdMsgBufferFromEvent(AdapterContext* adapter, std::span<const uint8_t> header,
                                      bool unified, std::span<const uint8_t> payload);
// Runs a deferred completion callback (internal command 0x10000039) on the
// control thread.
void ZqCmdRunDeferredCallback(AdapterContext* adapter, const uint8_t* payload, uint32_t length);

void ZqCmdInitFwCmdSlots(AdapterContext* adapter);
// Called by an error recovery once it has shut the command gate, before it
// resets the device: waits until no command claimed outside the recovery is
// still on its way to the bus (the command thread sends no more of them
// from then on), so that none reaches the device after its reset. False
// when one never ended (bounded to five seconds).
bool ZqCmdWaitSendsOutsideRecovery(AdapterContext* adapter);
void ZqCmdQueueFlushCheck(AdapterContext* adapter);
bool ZqCmdQueueValidCheck(AdapterContext* adapter);

// Expected answers.
uint16_t ZqCmdGetEventIDForFwCmdID(AdapterContext* adapter, uint8_t commandId);
uint16_t ZqCmdGetExtEventIDForExtFwCmdID(uint8_t extendedId);

// ---------------------------------------------------------------- text commands

NTSTATUS ZqCmdSetChipConfig(AdapterContext* adapter, const ChipConfigRecord* record);
NTSTATUS ZQCmdUpdate11axSigmaMode(AdapterContext* adapter, uint8_t mode);
NTSTATUS ZQCmdUpdateEdccaAntGain(AdapterContext* adapter, uint8_t gain);
NTSTATUS ZQCmdUpdateMiracastMode(AdapterContext* adapter, uint8_t mode);
// Multi-channel stay times (microseconds), sent only for a port whose
// stay-time switch is on and a non-zero value; STATUS_UNSUCCESSFUL, nothing
// sent, otherwise. The brake time is for a group-owner port only. A stay
// time equal to the port's last one is skipped while the adapter's hotspot
// throughput optimisation is on.
NTSTATUS ZQCmdUpdateGoBrakeTime(AdapterContext* adapter, PortContext* port, uint32_t microseconds);
NTSTATUS ZQCmdUpdateStayTime(AdapterContext* adapter, PortContext* port, uint32_t microseconds);
NTSTATUS ZqCmdSetRxAccTimeout(AdapterContext* adapter, uint16_t value);
NTSTATUS ZqCmdSetVrcfCtrl(AdapterContext* adapter, uint8_t enable, uint8_t a, uint8_t b);

// Test seam: when installed, ZqCmdSendSetQueryRequest hands the command to
// this sender instead of the transport (command recorders of chip tests).
using ZqCmdSendSetQueryRequestFn = NTSTATUS (*)(PortContext* port, uint8_t commandId,
                                                uint8_t commandClass, uint8_t extendedId,
                                                uint8_t setQuery, uint8_t option,
                                                const uint8_t* payload, uint16_t payloadLength,
                                                FwCmdCallback callback, void* callbackContext,
                                                uint32_t callbackArgument);
// Set by tests while the driver's threads send commands.
extern std::atomic<ZqCmdSendSetQueryRequestFn> gZqCmdSendSetQueryRequest;

// Activates (1) or deactivates (0) a port's network instance in the firmware
// (command 0x11); a deactivation also removes the BSS's station records.
// STATUS_UNSUCCESSFUL when the port holds no BSS slot, or for an activation
// while the OS's scan is pending.
NTSTATUS ZqCmdActivateDeactivateNetwork(AdapterContext* adapter, PortContext* port,
                                        uint8_t activate);

// Sends a port's receive packet filter to the firmware (command 0x0A), with
// multicast and broadcast always on; the port keeps the caller's filter.
NTSTATUS ZqCmdSetCurrentPacketFilter(AdapterContext* adapter, PortContext* port, uint32_t filter);

// The NIC-capability event's "2.4 GHz only" byte; 0 until that event has
// arrived (and until the event handling is in place).
using ZqCmdNicCapOnly24GFn = uint8_t (*)(AdapterContext* adapter);
inline ZqCmdNicCapOnly24GFn gZqCmdNicCapOnly24G = nullptr;
inline uint8_t ZqCmdNicCapOnly24G(AdapterContext* adapter) {
    return gZqCmdNicCapOnly24G != nullptr ? gZqCmdNicCapOnly24G(adapter) : 0;
}

// Asks the firmware to send its log to the host (command 0xC5) while the
// adapter's firmware-log-to-host switch is 1; otherwise sends nothing and
// answers 0.
NTSTATUS ZqCmdSetFWLog(AdapterContext* adapter);

// Software debug item control (command 0xC4).
NTSTATUS ZqCmdSwDbgCtrl(AdapterContext* adapter, uint32_t item, uint32_t value);
// Stops the firmware's running scan (command 0x1B); without a running scan
// it completes the OS's scan task at once and answers STATUS_UNSUCCESSFUL.
NTSTATUS ZqCmdSendAbortScan(AdapterContext* adapter, PortContext* port);
// The LED command with the software radio state (class 0xED, extended id 5).
NTSTATUS ZqCmdLedCtrl(AdapterContext* adapter, uint8_t radioOn);
// LED initialisation; with enable 0 nothing is sent (STATUS_UNSUCCESSFUL).
NTSTATUS ZqCmdLedCtrlInit(AdapterContext* adapter, uint8_t enable);
// Starts (0) or stops (1) the firmware's network-list offload (command 0x61).
NTSTATUS ZqCmdEnableNLO(AdapterContext* adapter, PortContext* port, uint8_t stop);
// The Bluetooth control command (0xED/0xBF), mode 0 or 1; any other mode is
// refused (STATUS_UNSUCCESSFUL, nothing sent).
NTSTATUS ZqCmdBtCtrl(AdapterContext* adapter, uint8_t mode);
// Gives up the port's firmware channel grant.
NTSTATUS ZqCmdChPrivilageAbort(AdapterContext* adapter, PortContext* port);
// The port's WMM parameters to the firmware (command 0x1D, 44 bytes).
inline constexpr uint32_t EDCA_CMD_LEN = 44;
// The command's payload: four 10-byte access-category records, the BSS
// index, the EDCA-valid bit of the port, the port's EDCA byte, 0.
void ZqCmdBuildEdcaParm(AdapterContext* adapter, PortContext* port, const EdcaParm& edca,
                        std::span<uint8_t, EDCA_CMD_LEN> out);
NTSTATUS ZqCmdSetEdcaParm(AdapterContext* adapter, PortContext* port, const EdcaParm& edca);
