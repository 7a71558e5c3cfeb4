// The waiting states of connection control that follow a candidate's join
// (disassociation, join, authentication, association), and the reconnect
// to the last SSID. Until the steps are in place their results are traced
// and dropped, and the attempt ends through its time-outs.
#pragma once
#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/dbg.h"

struct AdapterContext;
struct PortContext;

inline void MlmeCntlStepNotBuilt(const char* step, const MlmeQueueElement* element) {
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "%s: message %u dropped", step,
             element != nullptr ? element->MsgId : 0u);
}
inline void MlmeCntlWaitDisassocProc(AdapterContext*, MlmeQueueElement* element) {
    MlmeCntlStepNotBuilt("wait disassoc", element);
}
inline void MlmeCntlWaitJoinProc(AdapterContext*, MlmeQueueElement* element) {
    MlmeCntlStepNotBuilt("wait join", element);
}
inline void MlmeCntlWaitAuthProc(AdapterContext*, MlmeQueueElement* element) {
    MlmeCntlStepNotBuilt("wait auth", element);
}
inline void MlmeCntlWaitAuthProc2(AdapterContext*, MlmeQueueElement* element) {
    MlmeCntlStepNotBuilt("wait auth 2", element);
}
inline void MlmeCntlWaitAssocProc(AdapterContext*, MlmeQueueElement* element) {
    MlmeCntlStepNotBuilt("wait assoc", element);
}
inline void MlmeAutoReconnectLastSSID(AdapterContext*, PortContext*) {}
