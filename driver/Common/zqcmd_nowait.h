// Commands whose answer the caller does not wait for, although it may wait
// at PASSIVE_LEVEL: while a scope is open on a thread, the commands it sends
// are queued as from raised IRQL (their answer runs their callback on the
// control thread, and a command never answered ends in the firmware
// time-out). For requests such as a channel grant, which the firmware gives
// when it can and whose wait belongs to the requester's own timer, not to
// the thread that asked.
#pragma once

class ZqCmdNoWaitScope {
  public:
    ZqCmdNoWaitScope();
    ~ZqCmdNoWaitScope();
    ZqCmdNoWaitScope(const ZqCmdNoWaitScope&) = delete;
    ZqCmdNoWaitScope& operator=(const ZqCmdNoWaitScope&) = delete;

  private:
    bool previous_;
};
