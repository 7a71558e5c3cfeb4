/*
 * Builds the tables of five MLME machines: SAE, authentication response, target wake time, SA
 * Query and Wi-Fi Direct action frames. Each routine first lets BuildDropTable fill the whole
 * table with Drop, then overwrites the cells that have an action, so the fill must come first or
 * it would wipe the actions. A message with no action in the current state is therefore dropped.
 * Two routines also seed the random values that their machine's adapter uses.
 */
#include "driver/Common/mlme/mlme_machines.h"

#include "driver/Common/he/twt_fsm.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_deauth.h"
#include "driver/Common/mlme/mlme_sae.h"
#include "driver/Common/mlme/mlme_saquery.h"
#include "driver/Common/p2p/p2p_vendor_action.h"
#include "os/kernel/clock.h"

namespace {

// Every machine starts in state 0 with its messages numbered from 0.
void BuildDropTable(StateMachine* machine, StateMachineFunc* table, uint32_t states,
                    uint32_t messages) {
    if (machine == nullptr || table == nullptr) return;
    StateTableInit(machine, table, states, messages, Drop, 0, 0);
}

}  // namespace

void SaeStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    BuildDropTable(machine, table, 5, 6);
    // BuildDropTable returns silently on a null machine or table, so the same test is needed again
    // before cells are written.
    if (machine == nullptr || table == nullptr) return;
    // The fallback message is accepted in all five states, so it does not depend on how far the
    // exchange has come.
    for (uint32_t state = 0; state < 5; ++state) {
        StateTableSetAction(machine, state, SaeMsgOweFallback, MlmeSAEOweFallbackAction);
    }
    StateTableSetAction(machine, SaeStateIdle, SaeMsgCommitRequest, MlmeSAESendCommitRequest);
    StateTableSetAction(machine, SaeStateCommitSent, SaeMsgPeerCommit, MlmeSAEReceiveCommitRequest);
    StateTableSetAction(machine, SaeStateCommitSent, SaeMsgTimeout, MlmeSAETimeoutAction);
    StateTableSetAction(machine, SaeStateCommitReceived, SaeMsgConfirmRequest,
                        MlmeSAESendConfirmRequest);
    StateTableSetAction(machine, SaeStateCommitReceived, SaeMsgTimeout, MlmeSAETimeoutAction);
    // A peer's confirm has an action in this state alone; one that arrives earlier meets Drop.
    StateTableSetAction(machine, SaeStateConfirmSent, SaeMsgPeerConfirm,
                        MlmeSAEReceiveConfirmRequest);
    // The OS's answer to the driver's request for its confirm once more.
    StateTableSetAction(machine, SaeStateConfirmSent, SaeMsgConfirmRequest,
                        MlmeSAESendConfirmRequest);
    // Idle has no timeout cell, so a timer that fires after the machine is back in idle changes
    // nothing.
    StateTableSetAction(machine, SaeStateConfirmSent, SaeMsgTimeout, MlmeSAETimeoutAction);
}

void AuthRspStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                             StateMachineFunc* table) {
    BuildDropTable(machine, table, 2, 3);
    // The test wraps the table work instead of returning, so the seeding below runs even without a
    // table.
    if (machine != nullptr && table != nullptr) {
        StateTableSetAction(machine, 0, AUTH_RSP_MSG_PEER_DEAUTH, MlmeAuthRspPeerDeauthAction);
        StateTableSetAction(machine, 1, AUTH_RSP_MSG_PEER_DEAUTH, MlmeAuthRspPeerDeauthAction);
    }
    if (adapter != nullptr) SetRandomSeed(adapter, static_cast<uint32_t>(os::Clock::SystemTime()));
}

void TwtStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    BuildDropTable(machine, table, 1, TWT_MSG_COUNT);
    if (machine == nullptr || table == nullptr) return;
    // Indexed by message number: the order here must follow the TWT message values, or a message
    // runs another one's action.
    static constexpr StateMachineFunc kActions[TWT_MSG_COUNT] = {
        twtReqFsmRunEventStart,  twtReqFsmRunEventTeardown, twtReqFsmRunEventSuspend,
        twtReqFsmRunEventResume, twtPlannerRxNegoResult,    twtPlannerSuspendDone,
        twtPlannerResumeDone,    twtPlannerTeardownDone,    twtPlannerRxInfoFrm,
        twtPlannerSetParams,
    };
    for (uint32_t msg = 0; msg < TWT_MSG_COUNT; ++msg) {
        StateTableSetAction(machine, 0, msg, kActions[msg]);
    }
}

void PmfSaQueryStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                                StateMachineFunc* table) {
    BuildDropTable(machine, table, 2, 4);
    if (machine == nullptr || table == nullptr) return;
    // Start and peer request act in idle, response and arm confirm while waiting; the other four
    // cells stay Drop.
    StateTableSetAction(machine, SaQueryStateIdle, SaQueryMsgStart, PmfSaQueryStartAction);
    StateTableSetAction(machine, SaQueryStateIdle, SaQueryMsgPeerRequest, PmfSaQueryPeerReqAction);
    StateTableSetAction(machine, SaQueryStateWaitRsp, SaQueryMsgPeerResponse,
                        PmfSaQueryPeerRspAction);
    StateTableSetAction(machine, SaQueryStateWaitRsp, SaQueryMsgArmConfirm,
                        PmfSaQueryArmConfirmAction);
    if (adapter != nullptr) PmfSaQuerySeedTransactionId(adapter);
}

void P2pActionStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    BuildDropTable(machine, table, 1, P2P_ACTION_MSG_COUNT);
    if (machine == nullptr || table == nullptr) return;
    for (uint32_t msg = 0; msg < P2P_ACTION_MSG_COUNT; ++msg) {
        // A null entry leaves Drop in the cell rather than putting a null function pointer there.
        if (kP2pActionFuncs[msg] != nullptr) StateTableSetAction(machine, 0, msg, kP2pActionFuncs[msg]);
    }
}
