// The Wi-Fi Direct command thread's handlers and the paths that change the
// Wi-Fi Direct ports' records from other threads (the port reset's Wi-Fi
// Direct part, the owners' shutdown at halt) take turns: one at a time.
// Waits at PASSIVE_LEVEL.
#pragma once

void P2pCmdGateEnter();
void P2pCmdGateLeave();

class P2pCmdGateHeld {
  public:
    P2pCmdGateHeld() { P2pCmdGateEnter(); }
    ~P2pCmdGateHeld() { P2pCmdGateLeave(); }
    P2pCmdGateHeld(const P2pCmdGateHeld&) = delete;
    P2pCmdGateHeld& operator=(const P2pCmdGateHeld&) = delete;
};
