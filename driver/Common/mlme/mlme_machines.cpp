#include "driver/Common/mlme/mlme_machines.h"

#include "driver/Common/mlme/mlme.h"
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
    BuildDropTable(machine, table, 5, 5);
}

void AuthRspStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                             StateMachineFunc* table) {
    BuildDropTable(machine, table, 2, 3);
    if (adapter != nullptr) SetRandomSeed(adapter, static_cast<uint32_t>(os::Clock::SystemTime()));
}

void TwtStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    BuildDropTable(machine, table, 1, 10);
}

void PmfSaQueryStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    BuildDropTable(machine, table, 2, 4);
}

void P2pActionStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    BuildDropTable(machine, table, 1, 12);
}
