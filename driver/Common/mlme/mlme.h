// MLME core: the message ring, the MLME thread and its handler, the state
// machine engines, the work-buffer pool, set-up and teardown with the MLME
// timers, the classification of received management frames, and the small
// frame and table utilities the machines share.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>

#include "driver/Common/he/cnm.h"
#include "driver/Common/he/he.h"
#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlme_candidate.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "driver/platform/ndiscommon/adapter.h"

// ---------------------------------------------------------------- ring

// Empties the ring at open (count, indexes, every slot).
NTSTATUS MlmeQueueReset(MlmeQueue* queue);
// Empties the ring at teardown.
void MlmeQueueClear(MlmeQueue* queue);
bool MlmeQueueIsEmpty(MlmeQueue* queue);
// Both tests are made under the ring lock by the caller.
bool MlmeQueueIsFull(const MlmeQueue* queue);
bool MlmeQueueIsFullForRecv(const MlmeQueue* queue);
// Takes the slot at the write index for a new message; the caller holds the
// ring lock and has tested the ring's fullness.
MlmeQueueElement* MlmeQueueClaimSlot(MlmeQueue* queue);
// The port a message is for; null for none or an index beyond the ports.
PortContext* MlmePortOf(AdapterContext* adapter, const MlmeQueueElement* element);
// Drops the queued messages of one port and keeps every other port's, in
// order, under the ring lock; the slot an action is reading is not queued
// any more and stays untouched. Returns the number dropped.
uint32_t MlmeQueueFlushPort(AdapterContext* adapter, PortContext* port);

// Posts a message; callable up to DISPATCH_LEVEL. False when refused.
bool MlmeEnqueue(AdapterContext* adapter, PortContext* port, MlmeMachineId machine,
                 uint32_t msgId, uint32_t length, uint32_t taskTag, const void* body);
// Posts a received management frame once it is classified; false when the
// frame is refused or not taken.
bool MlmeEnqueueForRecv(AdapterContext* adapter, PortContext* port, uint8_t senderWlanIndex,
                        int8_t rssi0, int8_t rssi1, int8_t rssi2, uint32_t length,
                        const uint8_t* frame);
bool MlmeDequeue(AdapterContext* adapter, MlmeQueue* queue, MlmeQueueElement** element);

// Drains the ring on the MLME thread.
NTSTATUS MlmeHandler(AdapterContext* adapter);
void MlmeThreadBody(AdapterContext* adapter);
void MlmeThread(void* context);
// True once the handler is idle or the ring is empty (at most 100 rounds of
// 5 ms); on the MLME thread itself at once, since its own mark would never
// clear while it waits.
bool MlmeWaitForMlmeHandlerStop(AdapterContext* adapter);
// Waits (5 ms rounds, as long as it takes: the handler lets go after the
// message under way) until no handler runs, then takes the handler's mark so
// that no message runs until MlmeReleaseHandler. False, with nothing to
// release, on the MLME thread or in a thread that holds the mark already.
bool MlmeClaimHandler(AdapterContext* adapter);
void MlmeReleaseHandler(AdapterContext* adapter);
bool MlmeOnMlmeThread(const AdapterContext* adapter);

// ---------------------------------------------------------------- machines

void StateTableInit(StateMachine* machine, StateMachineFunc* table, uint32_t nrState,
                    uint32_t nrMsg, StateMachineFunc defaultAction, uint32_t initState,
                    uint32_t base);
void StateTableSetAction(StateMachine* machine, uint32_t state, uint32_t msgId,
                         StateMachineFunc action);
// The default action: traces the message and does nothing else.
void Drop(AdapterContext* adapter, MlmeQueueElement* element);
void ActionFsmInit(ActionFsm* fsm, PortContext* owner, const ActionFsmRow* rows,
                   uint32_t rowCount);
void FsmRunStateHandler(AdapterContext* adapter, ActionFsm* fsm, MlmeQueueElement* element);
void FsmStateTransition(AdapterContext* adapter, ActionFsm* fsm, uint32_t newState);

// The connection-control machine: every machine-5 message, by the port's
// control state.
void MlmeCntlMachinePerformAction(AdapterContext* adapter, MlmeCntlMachine* machine,
                                  MlmeQueueElement* element);

// A peer named in a message body: the entry is looked up again when the
// message runs, since it may have gone or been reused since posting.
struct MlmePeerRef {
    uint8_t WlanIndex;
    uint8_t Addr[6];
};
MlmePeerRef MlmeMakePeerRef(const MacTableEntry* entry);
// The port's entry with that WLAN index and address, or none.
MacTableEntry* MlmeLookupPeerRef(AdapterContext* adapter, PortContext* port,
                                 const MlmePeerRef& ref);

// ---------------------------------------------------------------- pool

NTSTATUS MlmeMemoryPoolInit(AdapterContext* adapter, uint32_t count);
NTSTATUS MlmeAllocateMemoryEx(AdapterContext* adapter, uint32_t callerId, uint8_t** data);
void MlmeFreeMemory(AdapterContext* adapter, void* data);
void MlmeFreeMemoryHandler(AdapterContext* adapter);

// ---------------------------------------------------------------- classification

// Maps a received management frame of a station-side port to its machine
// and message; false when no machine takes it.
bool MsgTypeSubst(AdapterContext* adapter, PortContext* port, std::span<const uint8_t> frame,
                  MlmeMachineId* machine, uint32_t* msgId);
// Management-frame protection is in force on the port's link.
bool MlmePmfInForce(const AdapterContext* adapter, const PortContext* port);

// ---------------------------------------------------------------- set-up and teardown

NTSTATUS MlmeAdapterInit(AdapterContext* adapter);
void MlmeHalt(AdapterContext* adapter, PortContext* port);
void MlmePortMachinesInit(AdapterContext* adapter, PortContext* port);
void MlmePortTimeInit(AdapterContext* adapter, PortContext* port);
void MlmePortFreeTimer(AdapterContext* adapter, PortContext* port);
void MlmePortWorkItemInit(AdapterContext* adapter, PortContext* port);
void MlmePortFreeWorkItem(AdapterContext* adapter, PortContext* port);
// The connection-control record back to idle.
void MlmeCntResetMachine(AdapterContext* adapter, PortContext* port);

// (Re)starts the 5 s firmware-stall check of port 0; the check then keeps
// itself going until halt, or until a download has restarted the firmware
// and stops it.
void MlmeArmFwCmdTimeOutRcvyCheck(AdapterContext* adapter);
void MlmeStopFwCmdTimeOutRcvyCheck(AdapterContext* adapter);
// The MLME's 100 ms periodic timer.
void MlmeArmPeriodicExecTimer(AdapterContext* adapter, uint32_t periodMs);
void MlmeCancelPeriodicExecTimer(AdapterContext* adapter);
// Cancels the MLME timer and waits for a tick still running: none sends a
// command once this returns, until the timer is armed again.
void MlmeStopPeriodicTickForSleep(AdapterContext* adapter);

// ---------------------------------------------------------------- frame and table utilities

struct FramePiece {
    uint32_t Length;
    const void* Data;
};
// Copies the pieces one behind the other into the buffer and returns the
// total. A frame that would not fit is refused whole: nothing is copied and
// 0 is returned and stored.
uint32_t BuildFrameFromPieces(std::span<uint8_t> buffer, uint32_t* totalLength,
                              std::initializer_list<FramePiece> pieces);
inline constexpr uint32_t MGMT_HEADER_LENGTH = 24;
void FillMgmtMacHeader(AdapterContext* adapter, PortContext* port,
                       std::span<uint8_t, MGMT_HEADER_LENGTH> header, uint8_t subtype,
                       uint8_t toDs, const uint8_t addr1[6], const uint8_t addr3[6]);
// A cheap pseudo-random sequence for values nobody must guess (draws,
// back-offs, the locally administered part of a MAC address).
void SetRandomSeed(AdapterContext* adapter, uint32_t seed);
uint8_t NextRandomByte(AdapterContext* adapter);
// Values on the air that must be unpredictable (challenges, transaction ids)
// come from the system's random source. False when it failed.
bool MlmeSecureRandomBytes(std::span<uint8_t> out);
// Reads a TIM element (from its element id). False, with every output 0,
// for an element that is shorter than its length byte says or whose length
// is below 4.
bool ParseTimElement(std::span<const uint8_t> element, uint16_t aid, uint8_t* length,
                     uint8_t* groupTraffic, uint8_t* dtimCount, uint8_t* dtimPeriod,
                     uint8_t* ownBit);
bool MlmeValidateSsid(const uint8_t* ssid, uint32_t length);
void TriEventTableSetEntry(AdapterContext* adapter, PortContext* port, TriEventTable* table,
                           const uint8_t addr[6], uint16_t frameControl, uint8_t update,
                           uint8_t value, uint16_t kind);
void TriEventTableReset(AdapterContext* adapter, PortContext* port);
void MlmeResetGCTxPendingPktCount(AdapterContext* adapter);
bool MlmeDumpTXPendingPktbyWcid(AdapterContext* adapter);


// The scan side's channel tables derived from the channel list (the 5 GHz
// clean-channel list and the all-channel table), rebuilt with it.
void MlmeCreateABChannelList(AdapterContext* adapter);
void MlmeCreateAllChannelList(AdapterContext* adapter);

// Radio off: a connected port says goodbye on the air (reason 8), the
// radio-off command (the band-gap clock on Kestrel) and the radio-off bit
// that connect and scan requests test, link down with the OS told, an
// empty scan table. Radio on: the radio-on command, the bit cleared, and
// the first scans behave as after start-up (the one-channel scan on the
// last channel first). Both run at PASSIVE_LEVEL.
void MlmeRadioOn(AdapterContext* adapter);
void MlmeRadioOff(AdapterContext* adapter, PortContext* port);


// Ends the port's scan: restores a connected station's multi-channel
// quota and posts the scan-done message with the status to the port's
// connection control. Once per scan: the first caller after a start wins,
// later callers do nothing.
void MlmeSyncScanComplete(AdapterContext* adapter, PortContext* port, NTSTATUS status);
// Opens the end of a new scan to its first claimant.
void MlmeSyncScanEndArm(AdapterContext* adapter);
// The token of the next scan: the adapter's scan sequence plus one, modulo
// 100.
uint8_t MlmeCntlGetNextScanSeqNum(AdapterContext* adapter);

// Scan and connection services not built yet: each does nothing, answers
// STATUS_NOT_SUPPORTED, or reports no connection.
NTSTATUS MlmeSyncP2pSetListenState(AdapterContext* adapter, PortContext* port, uint32_t unused1,
                                   uint32_t unused2, uint32_t durationMs, uint8_t start);
// Whether the port's station link is up (the connected bit of its flags,
// which connection control keeps).
bool MlmeCntlPortConnected(const PortContext* port);

// Ends the port's connection: disassociation on the air, link down, the
// disassociation reported to the OS. Mode 1 reports reason 3, any other
// reason 7; reason (when given) is the 802.11 reason of the frame, else 8.
// STATUS_INVALID_DEVICE_STATE when the port has no active connection.
NTSTATUS DisconnectRequest(AdapterContext* adapter, PortContext* port, uint32_t mode,
                           const uint16_t* reason = nullptr, uint32_t* out1 = nullptr,
                           uint32_t* out2 = nullptr);
// The single teardown of a station link; flag goes to the Wi-Fi Direct part.
void MlmeCntLinkDown(AdapterContext* adapter, PortContext* port, uint8_t flag);

// After a recovery: the 100 ms tick runs again (what was armed is
// cancelled first, so that one tick follows).
void MlmeRestartPeriodicTimer(AdapterContext* adapter);
// The firmware configuration items of bring-up and power changes:
// "KeepFullPwr" (0 in low-power mode), "EnablePcieSwitch" and
// "EnableRekeyOffload" from the registry.
NTSTATUS MlmeUpdateKeepFullPwrToFw(AdapterContext* adapter, PortContext* port);
NTSTATUS MlmeUpdateEnablePcieSwitchToFw(AdapterContext* adapter);
NTSTATUS MlmeUpdateEnableRekeyOffloadToFw(AdapterContext* adapter);
