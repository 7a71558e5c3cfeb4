// The OS side for targets that open a fresh adapter per input: the driver
// loaded once with the bring-up and halt doubles, and every firmware
// command answered at once so that no input waits on a time-out.
#pragma once
#include <cstdint>

#include "driver/Common/zqcmd.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdimain.h"
#include "os/wdi/host.h"
#include "tests/support/wdi_bringup_double.h"

namespace fuzzhost {

inline NTSTATUS Answered(PortContext*, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t,
                         const uint8_t*, uint16_t, FwCmdCallback, void*, uint32_t) {
    return STATUS_SUCCESS;
}

struct WdiFuzzHost {
    WdiFuzzHost() {
        gNdisWdiInitFwHwSwHandler = wdidouble::BringUp;
        gNdisWdiHaltHandler = wdidouble::Halt;
        gZqCmdSendSetQueryRequest = Answered;
        host.Load(DriverEntry);
    }
    os::wdi::WdiHost host;
};

}  // namespace fuzzhost
