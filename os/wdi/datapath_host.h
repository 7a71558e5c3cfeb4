// The OS side of the WDI data path, as the WLAN stack plays it: it
// initialises the driver's data path with its own entry points, keeps a
// transmit queue per port, hands frames out when the driver dequeues, and
// records every completion, pause, restart and peer the driver reports.
// Frames are built here (one NET_BUFFER each, split over as many memory
// descriptors as asked) and stay owned by the host.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "os/ndis/nbl.h"
#include "os/wdi/datapath.h"
#include "os/wdi/host.h"

namespace os::wdi {

class DataPathHost {
public:
    explicit DataPathHost(WdiHost& host);
    ~DataPathHost();
    DataPathHost(const DataPathHost&) = delete;
    DataPathHost& operator=(const DataPathHost&) = delete;

    // Data-path initialise and start (the driver's TAL start handler).
    NDIS_STATUS Initialize();
    void Deinitialize();
    const WdiDataHandlers& Handlers() const { return handlers_; }
    void* TalContext() const { return talContext_; }
    uint32_t SetupValue() const { return setupValue_; }

    // A frame of the bytes with the TID as its user priority; `pieces` gives
    // the sizes of the memory descriptors (the rest goes in the last), and
    // `offset` bytes of headroom precede the frame in the first one.
    NET_BUFFER_LIST* BuildFrame(std::span<const uint8_t> bytes, uint8_t tid,
                                std::vector<uint32_t> pieces = {}, uint32_t offset = 0);
    // A frame of several MSDUs, each as given.
    NET_BUFFER_LIST* BuildMultiFrame(const std::vector<std::vector<uint8_t>>& msdus, uint8_t tid);
    // The MSDU's bytes, gathered from its descriptors.
    static std::vector<uint8_t> FrameBytes(const NET_BUFFER* nb);

    void Queue(uint16_t port, NET_BUFFER_LIST* frame);
    // Calls the driver's send handler for the port while frames wait there
    // and transmission is not paused; true when it called.
    bool Notify(uint16_t port);
    size_t Queued(uint16_t port) const;

    uint32_t Completions(const NET_BUFFER_LIST* frame) const;
    NDIS_STATUS CompletionStatus(const NET_BUFFER_LIST* frame) const;
    size_t CompletedFrames() const;      // frames completed at least once
    size_t CompletionCalls() const;      // transmit-complete calls
    size_t DoubleCompletions() const;    // completions of a frame already completed
    size_t FailedFrames() const;         // completed with a failure status
    bool Paused() const;
    uint32_t PauseCount() const;
    uint32_t RestartCount() const;
    uint8_t LastDequeueMaxFrames() const;
    uint16_t LastDequeueCredit() const;
    struct Peer {
        WdiPortId port;
        WdiPeerId peer;
        uint8_t address[6];
    };
    std::vector<Peer> Peers() const;
    // A frame the driver injected, as the inject call named it; the host
    // gives each back through the driver's TAL send-complete handler.
    struct Injection {
        WdiPortId port;
        WdiPeerId peer;
        uint32_t kind;
        uint32_t length;  // bytes of the frame's data
        uint8_t flags[4];
    };
    std::vector<Injection> Injections() const;

private:
    struct Store {
        NET_BUFFER_LIST nbl;
        std::vector<NET_BUFFER> nbs;
        std::vector<std::vector<MDL>> mdls;
        std::vector<std::vector<uint8_t>> buffers;
    };
    static DataPathHost* Of(NDIS_HANDLE handle) { return static_cast<DataPathHost*>(handle); }
    static void OnTxDequeue(NDIS_HANDLE, uint32_t, uint8_t, uint16_t, NET_BUFFER_LIST**);
    static void OnTxComplete(NDIS_HANDLE, uint32_t, NET_BUFFER_LIST*, NDIS_STATUS);
    static void OnPause(NDIS_HANDLE, WdiPortId, WdiPeerId, uint8_t, uint32_t);
    static void OnRestart(NDIS_HANDLE, WdiPortId, WdiPeerId, uint8_t, uint32_t);
    static void OnPeerCreate(NDIS_HANDLE, WdiPortId, WdiPeerId, const uint8_t*);
    static void OnPeerDelete(NDIS_HANDLE, WdiPortId, WdiPeerId, void*);
    static void OnInject(NDIS_HANDLE, WdiPortId, WdiPeerId, uint32_t, NET_BUFFER_LIST*, uint8_t,
                         uint8_t, uint8_t, uint8_t);

    WdiHost& host_;
    WdiDataApi api_{};
    WdiDataHandlers handlers_{};
    void* talContext_ = nullptr;
    uint32_t setupValue_ = 0;
    bool initialised_ = false;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Store>> frames_;
    std::map<uint16_t, std::deque<NET_BUFFER_LIST*>> queues_;
    uint16_t sendingPort_ = 0;
    std::map<const NET_BUFFER_LIST*, std::pair<uint32_t, NDIS_STATUS>> completed_;
    size_t completionCalls_ = 0;
    size_t doubles_ = 0;
    bool paused_ = false;
    uint32_t pauses_ = 0;
    uint32_t restarts_ = 0;
    uint8_t lastMaxFrames_ = 0;
    uint16_t lastCredit_ = 0;
    std::vector<Peer> peers_;
    std::vector<Injection> injections_;
    std::mutex sendMutex_;  // one send call at a time, as the OS serialises a port's sends
};

}  // namespace os::wdi
