#include "driver/platform/ndiscommon/dmaq.h"

DmaqCountHooks gDmaqCountHooks;

uint32_t TxDWaitqStat(AdapterContext* adapter) {
    return gDmaqCountHooks.TxDWaitqStat != nullptr ? gDmaqCountHooks.TxDWaitqStat(adapter) : 0;
}

uint32_t TxDoneWaitqTotal(AdapterContext* adapter) {
    return gDmaqCountHooks.TxDoneWaitqTotal != nullptr ? gDmaqCountHooks.TxDoneWaitqTotal(adapter)
                                                       : 0;
}

uint32_t RxDmaqStat(AdapterContext* adapter, uint32_t pool) {
    return gDmaqCountHooks.RxDmaqStat != nullptr ? gDmaqCountHooks.RxDmaqStat(adapter, pool) : 1;
}
