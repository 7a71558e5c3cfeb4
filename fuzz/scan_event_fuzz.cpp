// Arbitrary bytes into the scan side's readers of outside input: the scan
// done, channel grant and offload events in both formats, the unified scan
// builders over a legacy record of any content and length, and the checks
// of received probe requests and of the OS's scan elements. The first byte
// picks the reader and the machine state.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/nic_uni_cmd_scan.h"
#include "driver/Common/nic_uni_event_handler.h"
#include "driver/Common/recv_scan.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/memory.h"
#include "os/wdi/host.h"

namespace {

// One instance serves every input and is never freed. The adapter keeps raw pointers to the port
// member, so the object must stay at its address for as long as the adapter is used.
struct Driver {
    os::wdi::WdiHost host;
    AdapterContext* adapter = nullptr;
    PortContext port{};

    Driver() {
        host.Load(DriverEntry);
        // The adapter context read below is there only after the driver is loaded and the adapter
        // allocated, so this order matters.
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        port.Adapter = adapter;
        port.PortType = PORT_TYPE_STATION;
        adapter->Ports[0] = &port;
        adapter->BssSlots[0] = {1, &port};
        MlmeQueueReset(&adapter->Mlme);
    }
};

// Releases the whole chain a builder left on the request; an empty chain is fine. The next pointer
// is read before the free, and the size handed back covers the entry header plus its payload.
void FreeEntries(UniCmdRequest& request) {
    for (UniCmdEntry* e = request.Head; e != nullptr;) {
        UniCmdEntry* next = e->Next;
        FreeMemoryWithMetaData(e, sizeof(UniCmdEntry) + e->PayloadLength);
        e = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver* driver = new Driver;
    AdapterContext* adapter = driver->adapter;
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const std::span<const uint8_t> input(data + 1, size - 1);
    // Bits 4-5 give the scan machine's state, bits 6-7 the reboot scan phase, and the low four
    // bits the reader. 0x95 gives state 1, phase 2 and reader 5, the builder for legacy id 0x03.
    driver->port.SyncMachine.CurrState = (pick >> 4) & 3;
    adapter->RebootScanPhase = (pick >> 6) & 3;
    adapter->Registry.RebootScanEnhancement = 1;
    adapter->ScanReq.ScanToken = input.empty() ? 0 : input[0];
    switch (pick & 0xF) {
        case 0: ProcessScanDoneEventRow(adapter, input); break;
        case 1: ProcessChPrivilegeEvent(adapter, input); break;
        case 2: ProcessNLOEvent(adapter, input); break;
        case 3: nicUniEventScanDone(adapter, input); break;
        case 4: nicUniCmdEventChMngrHandleChEvent(adapter, input); break;
        case 5:
        case 6:
        case 7: {
            static constexpr uint8_t kIds[] = {0x03, 0x62, 0x1B};
            UniCmdRequest request;
            request.LegacyId = kIds[(pick & 0xF) - 5];
            request.LegacyPayload = input;
            if (request.LegacyId == 0x03) {
                nicUniCmdScanReqV2(&driver->port, &request);
            } else if (request.LegacyId == 0x62) {
                nicUniCmdSchedScanReq(&driver->port, &request);
            } else {
                nicUniCmdScanCancel(&driver->port, &request);
            }
            // The builders' results are ignored, so entries are released whether or not the build
            // succeeded; without this each such input would leak them.
            FreeEntries(request);
            break;
        }
        case 8: {
            uint8_t address[6];
            uint8_t ssid[32];
            uint8_t length = 0;
            PeerProbeReqSanity(adapter, input, address, ssid, &length);
            break;
        }
        case 9: {
            std::vector<uint8_t> elements(input.begin(), input.end());
            MlmeProbeRspSanityWpsQtTest(elements);
            break;
        }
        // Values 10 to 15 call no reader but still pass through the queue cleanup.
        default: break;
    }
    // The adapter outlives the input, so messages still queued must go now, or they would carry
    // over into the next run and make its result depend on earlier ones.
    MlmeQueueClear(&adapter->Mlme);
    MlmeQueueReset(&adapter->Mlme);
    return 0;
}
