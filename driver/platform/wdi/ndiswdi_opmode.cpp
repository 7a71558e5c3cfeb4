#include "driver/platform/wdi/ndiswdi_opmode.h"

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"

namespace {

struct OpModePair {
    uint32_t os;
    uint32_t driver;
};

// Native 802.11 operation-mode bits, used below NDIS 6.40.
constexpr OpModePair kNativeModes[] = {{4, OP_MODE_STATION},    {8, OP_MODE_AP},
                                       {16, OP_MODE_P2P_DEVICE}, {32, OP_MODE_P2P_GO},
                                       {64, OP_MODE_P2P_CLIENT}, {0x80000000, OP_MODE_MONITOR}};
// WDI values, from NDIS 6.40 on.
constexpr OpModePair kWdiModes[] = {{1, OP_MODE_STATION},   {8, OP_MODE_P2P_DEVICE},
                                    {16, OP_MODE_P2P_CLIENT}, {32, OP_MODE_P2P_GO},
                                    {48, OP_MODE_P2P_GO}};
// The reverse direction from NDIS 6.40 on (48 is never answered).
constexpr OpModePair kWdiReverse[] = {{1, OP_MODE_STATION},   {8, OP_MODE_P2P_DEVICE},
                                      {32, OP_MODE_P2P_GO},   {16, OP_MODE_P2P_CLIENT}};

bool Modern(AdapterContext* adapter) { return AdapterNdisVersion(adapter) >= kNdisVersion640; }

}  // namespace

uint32_t NdisWdiGetQvoOpModeValue(AdapterContext* adapter, uint32_t osOpMode) {
    if (Modern(adapter)) {
        for (const auto& p : kWdiModes) {
            if (p.os == osOpMode) return p.driver;
        }
    } else {
        for (const auto& p : kNativeModes) {
            if (p.os == osOpMode) return p.driver;
        }
    }
    DBGPRINT(DBG_WDI, DBG_LVL_WARN, "operation mode 0x%x has no mapping", osOpMode);
    return 0;
}

uint32_t NdisWdiGetOpModeValue(AdapterContext* adapter, uint32_t opMode) {
    const OpModePair* begin = Modern(adapter) ? kWdiReverse : kNativeModes;
    size_t count = Modern(adapter) ? std::size(kWdiReverse) : std::size(kNativeModes);
    for (size_t i = 0; i < count; ++i) {
        if (begin[i].driver == opMode) return begin[i].os;
    }
    return 0;
}
