// WDI data-path handlers registered with the OS: data-path set-up and
// tear-down with the handler table, the transmit handlers, the data-path
// peers, the injected marker frame and the hang diagnosis.
#pragma once
#include <cstdint>

#include "os/status.h"
#include "os/wdi/datapath.h"

struct AdapterContext;
struct PortContext;

NTSTATUS TalTxRxSetup(void* miniportAdapterContext, NDIS_HANDLE dataPathHandle,
                      const os::wdi::WdiDataApi* api, void** talContext,
                      os::wdi::WdiDataHandlers* handlers, uint32_t* value);
void TalTxRxTeardown(void* miniportAdapterContext);
NTSTATUS WdiResetRecoveryDiagnose(void* miniportAdapterContext);

// The value the set-up writes to its last argument.
inline constexpr uint32_t WDI_DATAPATH_SETUP_VALUE = 27;

void WdiTxAbort(void* ctx, os::wdi::WdiPortId port, os::wdi::WdiPeerId peer, NDIS_STATUS* status);
NDIS_STATUS WdiTxCountFrameMsdus(void* ctx, NET_BUFFER_LIST* frame);
void WdiTxDequeueAndComplete(void* ctx);
void WdiTalTxRxStop(void* ctx);
NDIS_STATUS WdiTalTxRxStart(void* ctx, uint32_t a, uint32_t b, uint32_t* value);

// Registers the peer with the OS's data path (and the receive state runs).
void WdiAddDatapathPeer(AdapterContext* adapter, PortContext* port, int32_t peerId,
                        const uint8_t address[6]);
void WdiDeleteDatapathPeer(void* port, int32_t peerId);
// Hands the OS a 16-byte marker frame from the data-path frame pool for the
// peer (on the port that holds its WLAN index); the OS gives it back
// through WdiTxTalSendComplete. Without the pool only a trace is written.
void WdiInjectDatapathFrame(void* adapter, int32_t peerId);
