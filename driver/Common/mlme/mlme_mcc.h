// Multi-channel concurrency: a station link and a Wi-Fi Direct link (group
// owner or client) on different channels share the one radio in time. This
// decides whether two links share a channel, releases the channel held for
// a new connection once the link is up (at once, or after a deferred switch
// that turns multi-channel operation on), tells the firmware how long to
// stay on each channel (fixed quotas or a throughput-driven table), ends the
// multicast phases of a group owner, and lets frame senders wait until the
// firmware is on (or away from) a port's channel.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// True when the port's channel (primary, centre or width) differs from the
// active link chosen as comparand: the station port when connected, else
// the running group owner, else the connected client.
bool MultiChannelDecision(PortContext* port);
// Link up: true means release the held channel now; false means the switch
// is deferred (the switch timer is armed, 2 s for a client beside a
// connected station, else 500 ms).
bool MultiChannelPrivAbortDecision(AdapterContext* adapter, PortContext* port);
// Control thread, internal command 0x10000100.
void MultiChannelSwitchExec(PortContext* port);
void MultiChannelSTAStartNewConnection(AdapterContext* adapter, PortContext* port);
void MultiChannelCLIInStartNewConnection(AdapterContext* adapter, PortContext* port);
// The fixed quotas of the links that share the radio.
void MultiChannelUpdateMCCStayTime(AdapterContext* adapter, PortContext* port);
// The throughput-driven stay times (one-second work).
void MCCStaytimeUpdateBasedOnTput(AdapterContext* adapter);
// Control thread, internal command 0x10000800: a multicast phase ends.
void MultiChannelMcastConAbortExec(PortContext* port, const uint8_t* payload);
void MultiChannelSetCentralCh(AdapterContext* adapter, PortContext* port, uint8_t centralChannel,
                              uint8_t secondaryOffset, uint16_t support40);
// Waits at most 500 ms until the firmware is on the port's channel;
// STATUS_SUCCESS at once when it is, STATUS_TIMEOUT when it never came.
NTSTATUS MultiChannelWaitForChannelGrant(AdapterContext* adapter, PortContext* port);
// The same test without the wait, for a thread that must not block (the
// MLME thread): whether the radio is on the port's channel now.
bool MultiChannelPortPresent(PortContext* port);
// Waits at most 500 ms until the firmware left the group owner's channel,
// then 40 ms more.
void WaitForChannelGrant(PortContext* port);
void MultiChannelSwitchTimerCallback(void* systemSpecific1, PortContext* owner,
                                     PlatformTimer* timer, void* systemSpecific2);

// The link-up step: fixed stay times, then the release decision (a release
// now aborts the held channel).
void MultiChannelLinkUp(AdapterContext* adapter, PortContext* port);
// The link-down step: multi-channel operation ends (ring pause restored,
// stay time recomputed, the port's pending frames failed), or, without it,
// the pending switch is cancelled.
void MultiChannelLinkDown(AdapterContext* adapter, PortContext* port);
// A group owner starts or stops on the port: its running mark, and
// multi-channel operation when a connected station is on another channel.
void MultiChannelGoStarted(AdapterContext* adapter, PortContext* port);
void MultiChannelGoStopped(AdapterContext* adapter, PortContext* port);
// The firmware forgot its schedule in a reset: multi-channel operation ends,
// no link stays marked away (frames held for one go out), both rings run
// and the stay times are sent again when the links set the schedule up.
void MultiChannelResetAfterRecovery(AdapterContext* adapter);
// The firmware's absence or presence report for the port, under the port's
// channel-wait lock (its first data lock): the ring pause follows it while
// multi-channel operation runs, and a sender waiting for it is released.
void MultiChannelOnAbsenceLocked(AdapterContext* adapter, PortContext* port);
// One-second work: each role's throughput, then the throughput-driven stay
// times while multi-channel operation runs (HotspotMCCTputOptimization).
void MultiChannelPeriodic1s(AdapterContext* adapter);
