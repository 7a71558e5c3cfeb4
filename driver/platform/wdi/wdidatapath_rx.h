// The receive handlers of the WDI data path: the OS pulls announced batches,
// returns frames, flushes what is held while it is paused, stops, restarts
// and resumes the indications.
#pragma once
#include <cstdint>

#include "os/wdi/datapath_rx.h"

struct AdapterContext;

// Keeps the receive entries of the OS's data-path table and hands back the
// receive handlers; called by the data-path initialise.
NTSTATUS WdiRxDataPathSetup(AdapterContext* adapter, const os::wdi::WdiRxDataApi* osApi,
                            os::wdi::WdiRxHandlers* handlers);
// Forgets the OS's entries; called by the data-path deinitialise.
void WdiRxDataPathTeardown(AdapterContext* adapter);

void WdiRxStop(void* context, uint16_t portId, NDIS_STATUS* status);
void WdiRxFlush(void* context);
void WdiRxRestart(void* context, uint16_t portId);
void WdiRxGetMpdus(void* context, uint16_t peerId, uint16_t extendedTid, NET_BUFFER_LIST** frames);
void WdiRxReturnFrames(void* context, NET_BUFFER_LIST* frames);
void WdiRxResume(void* context);
