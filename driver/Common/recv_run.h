// The run of a ring-0 receive pass: whole QoS data frames of one port that
// are ready for block-ack reordering wait here, in arrival order, and go
// through the reordering together under one acquisition of the port's
// reorder lock. While they do, the frames they hand on take their receive
// records from a stash filled a run at a time and collect in a chain of the
// run's own, joined to the port's batch under one batch-lock acquisition.
// The OS sees the frames in the order and in the indications it would see
// them frame by frame.
//
// The run belongs to the thread running the pass. It is played out before
// anything else of the pass could see or move what it holds: before a frame
// goes to the OS by another way, before a fragment, a management or control
// frame, a group frame or a dropped A-MSDU, when the port changes or the run
// is full, and at the pass's end.
#pragma once
#include <cstdint>

#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t RX_RUN_FRAMES = 64;
// Batches a run may queue before it announces them: its frames and the
// frames they release from the reorder queues (beyond that, the batch is
// announced at once).
inline constexpr uint32_t RX_RUN_ANNOUNCEMENTS = 2 * RX_RUN_FRAMES;

// Receive statistics a pass adds up on its own and publishes once at its
// end instead of one atomic add per frame each.
enum RxTally : uint32_t {
    RX_TALLY_RECEIVED,
    RX_TALLY_RECEIVED_GOOD,
    RX_TALLY_UNICAST_DATA,
    RX_TALLY_DATA_BYTES,
    RX_TALLY_HANDED_OVER,
    // The access point's receive counts.
    RX_TALLY_AP_PACKETS,
    RX_TALLY_AP_BYTES,
    RX_TALLY_AP_GOOD,
    RX_TALLY_AP_DATA,
    RX_TALLY_COUNT
};

struct RxRun {
    AdapterContext* Adapter = nullptr;
    PortContext* Port = nullptr;
    uint32_t Count = 0;
    // Entries below Count only: the arrays are not cleared per pass.
    RxDmaqPacket* Packets[RX_RUN_FRAMES];
    uint8_t Tids[RX_RUN_FRAMES];
    MacTableEntry* Peers[RX_RUN_FRAMES];
    // Whether the pass marked more frames to follow when the frame came.
    bool MorePending[RX_RUN_FRAMES];
    // The same for the frame the pass is on now.
    bool CurrentMorePending = false;
    bool Playing = false;
    // Frames of the run not yet played, the one playing included.
    uint32_t PlayRemaining = 0;
    // The run's chain of indications and what it adds to the batch counts.
    NET_BUFFER_LIST* ChainHead = nullptr;
    NET_BUFFER_LIST* ChainTail = nullptr;
    uint32_t ChainCount = 0;
    uint32_t ChainBytes = 0;
    // The port batch's count the chain adds to, read once per chain.
    uint32_t ChainBase = 0;
    bool ChainBaseKnown = false;
    // Receive records taken for the frames still to play.
    NblElement* Records[RX_RUN_FRAMES];
    uint32_t RecordCount = 0;
    uint32_t RecordNext = 0;
    // Batches the run queued for the OS while it held the reorder lock: the
    // OS is told of them once the run let the lock go (it may call back into
    // the data path from the announcement).
    RxAnnouncement Announcements[RX_RUN_ANNOUNCEMENTS];
    uint32_t AnnouncementCount = 0;
    uint64_t Tallies[RX_TALLY_COUNT] = {};
    // The pass's time, read by the first frame that needs it (0: not yet).
    int64_t Now = 0;
};

// Opens the pass's run on this thread; closing plays out what is left.
class RxRunScope {
  public:
    explicit RxRunScope(AdapterContext* adapter);
    ~RxRunScope();
    RxRunScope(const RxRunScope&) = delete;
    RxRunScope& operator=(const RxRunScope&) = delete;
    RxRun& Run() { return run_; }

  private:
    RxRun run_;
    RxRun* outer_ = nullptr;
};

// Takes a whole QoS data frame for the run; false when no run is open on
// this thread for the adapter (the caller reorders the frame at once).
bool RxRunDefer(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet, uint8_t tid,
                MacTableEntry* peer);

// Plays out the run of this thread, if it holds frames and is not playing.
void RxRunFlush(AdapterContext* adapter);

// The run playing on this thread for the port, or null.
RxRun* RxRunPlaying(AdapterContext* adapter, const PortContext* port);

// A receive record for the playing run: from its stash, refilled a run at a
// time under one free-list acquisition. Null when none is free.
NblElement* RxRunTakeRecord(RxRun* run);

// The run of the pass on this thread, or null.
extern constinit thread_local RxRun* tRxRun;

// Adds to the receive statistic at once.
void RxRunPublishTally(AdapterContext* adapter, RxTally tally, uint64_t n);

// The time a frame of the pass on this thread arrived: read once per pass
// (a clock read per frame costs more than a frame's copy); outside a pass,
// the clock's.
int64_t RxRunTime(AdapterContext* adapter);

// Adds to a receive statistic: in the pass's own tally while a pass runs on
// this thread for the adapter, else at once. Inline: a frame adds to several.
inline void RxRunTally(AdapterContext* adapter, RxTally tally, uint64_t n) {
    RxRun* run = tRxRun;
    if (run != nullptr && run->Adapter == adapter && tally < RX_TALLY_COUNT) {
        run->Tallies[tally] += n;
        return;
    }
    RxRunPublishTally(adapter, tally, n);
}
