// The scan-table queries of the antenna and signal test tools: one private
// scan for a named network, then repeated scans on its channel collecting
// its signal samples; and the stop of a running scan that these queries
// and the sniffer share.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommonioctl.h"

// Stops the scan the firmware runs now, if any: the 6 GHz neighbour list
// is emptied, the scan aborted and its end taken, so that an OS scan task
// behind it still completes to the OS, as aborted. Waits (bounded) until
// the scan's end has been handled. PASSIVE_LEVEL.
void PrivateStopRunningScan(AdapterContext* adapter);

// One private scan for the record's SSID (and BSSID when asked) on every
// channel (fullScan, limited by band 1, 2 or 3) or on the one channel;
// at most four attempts within one budget of about 10 seconds. The index
// of the found scan-table entry, or -1.
int ScanAndGetTableSsid(AdapterContext* adapter, uint8_t channel, uint8_t* record, bool fullScan,
                        uint8_t band, bool withBssid);
// A full scan for the network, then single-channel scans on its channel
// until `samples` signal pairs are stored in the 68-byte record. 0 or
// STATUS_UNSUCCESSFUL.
NTSTATUS ScanAndGetTableInfo(AdapterContext* adapter, uint8_t* record, bool withBssid,
                             uint32_t samples);

QVO_PRIVATE_HANDLER(FuncScanSsidAntenna);
QVO_PRIVATE_HANDLER(FuncScanTableAntenna);
