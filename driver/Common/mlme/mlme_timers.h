// Callbacks of MLME timers whose work lives elsewhere: the radio switch
// poll, the ping power control, the multi-channel multicast phase, the
// delayed connection request and the Wi-Fi Direct frame-exchange and
// channel-switch timers. The ones that only hand work to a thread post it;
// the others fire into work that is not in place in this driver yet and
// only trace.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Post internal command 0x10000500 (radio switch poll) or 0x10000900 (ping
// power control) for the owner port, unless the adapter halts or is gone.
void MlmeRadioPeriodicExecTimerCallback(void* systemSpecific1, PortContext* owner,
                                        PlatformTimer* timer, void* systemSpecific2);
void MlmePowerConsumptionCtrlTimerCallback(void* systemSpecific1, PortContext* owner,
                                           PlatformTimer* timer, void* systemSpecific2);
// Ends the multicast phase of a group owner sharing the radio with a
// station link: posts internal command 0x10000800 for the group-owner port
// (none: traced), unless the adapter halts or is gone.
void MultiChannelMcastConTimerCallback(void* systemSpecific1, PortContext* owner,
                                       PlatformTimer* timer, void* systemSpecific2);
// Nothing arms the delayed connection request; it only traces.
void MlmeAssocConnectionReqDelayTimerCallback(void* systemSpecific1, PortContext* owner,
                                              PlatformTimer* timer, void* systemSpecific2);
// Retry of a group owner's extended channel switch: posts Wi-Fi Direct
// command 0x20000017 for the port.
// A port's channel time is over: a group owner whose start still waits for
// its grant ends that start, an action frame that waited for the channel is
// given up, and otherwise a Wi-Fi Direct port resumes listening (command
// 0x2000000F).
void ChannelSwitchTimeoutCallback(void* systemSpecific1, PortContext* owner, PlatformTimer* timer,
                                  void* systemSpecific3);
// The station side's turn beside the listen phase is over: the device port
// is marked to listen again and command 0x2000000F is posted (nothing while
// the OS's discovery task runs).
void P2pListenSTASwitchTimeoutCallback(void* systemSpecific1, PortContext* owner,
                                       PlatformTimer* timer, void* systemSpecific2);
// A listen restart that waited for the OS's connection: command 0x20000013
// is posted while the OS wants the port to listen.
void SwitchP2PListenTimeoutCallback(void* systemSpecific1, PortContext* owner,
                                    PlatformTimer* timer, void* systemSpecific2);
void P2pEcsaChSwitchTimerCallback(void* systemSpecific1, PortContext* owner, PlatformTimer* timer,
                                  void* systemSpecific2);
// The Wi-Fi Direct channel-switch safety net and client time-out; no
// channel switch runs here yet, so they only trace.
void P2pEcsaChSwitchTimeoutCallback(void* systemSpecific1, PortContext* owner,
                                    PlatformTimer* timer, void* systemSpecific2);
void P2pEcsaGCTOCallback(void* systemSpecific1, PortContext* owner, PlatformTimer* timer,
                         void* systemSpecific2);
