// Feeds arbitrary bytes to the connect task's message: the TLV parse, then
// everything the task stores in the port and the adapter from what parsed.
// Stored lists must stay within their slots and every element copy must be
// released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "driver/platform/wdi/wditask_connect.h"
#include "fuzz/fuzz_driver.h"
#include "os/wdi/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzDriver* driver = new FuzzDriver();
    AdapterContext* adapter = driver->adapter;
    PortContext* port = &driver->port;
    port->PortType = PORT_TYPE_STATION;
    port->ConnectionState = 0;
    os::wdi::WdiConnectParameters record{};
    if (os::wdi::TlvParse(os::wdi::kWdiMsgTaskConnect, {data, size}, nullptr, &record,
                          sizeof(record)) != STATUS_SUCCESS) {
        return 0;
    }
    WdiConnectStoreRequest(adapter, port, &record);
    if (port->Cipher.MulticastCipherCount > MULTICAST_CIPHER_SLOTS ||
        port->DisallowedBssidCount > CONNECT_DISALLOWED_BSSID_SLOTS ||
        port->AllowedBssidCount > CONNECT_ALLOWED_BSSID_SLOTS ||
        adapter->PmkidCount > CONNECT_PMKID_SLOTS || port->FtOsEntryCount > FT_OS_ENTRY_COUNT ||
        port->DesiredSsidRecord.Length > 32) {
        std::abort();
    }
    WdiConnectFreePortElements(port);
    os::wdi::TlvCleanup(os::wdi::kWdiMsgTaskConnect, &record);
    return 0;
}
