// The receive half of the WDI data path between the OS and a driver: the
// OS entry points the driver calls to announce received frames (in-order
// indication, flush confirmation, frame metadata), the driver handlers the
// OS calls to pull, return, flush, stop, restart and resume them, and the
// OS side itself: a receiver that pulls each announced batch, keeps what it
// received and gives the frames back when told to (or at once), and that
// can answer "paused".
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "os/ndis/nbl.h"
#include "os/status.h"

namespace os::wdi {

inline constexpr NDIS_STATUS kStatusNdisPaused = MakeStatus(0xC023002A);
inline constexpr uint16_t kWdiPeerAll = 0xFFFF;

// The OS's per-frame record the driver attaches to each frame it hands out.
struct WdiFrameMetadata {
    WdiFrameMetadata* Next = nullptr;
    uint8_t Reserved[24] = {};
    uint32_t Word32 = 0;  // cleared by the driver
    NET_BUFFER_LIST* Frame = nullptr;
};
static_assert(offsetof(WdiFrameMetadata, Word32) == 32);

struct WdiRxThrottleParameters {
    uint32_t MaxNblsToIndicate = 0;
    uint8_t MorePending = 0;
};

using WdiRxInorderDataIndicationFn = void (*)(NDIS_HANDLE dataPathHandle, uint32_t level,
                                              uint16_t peerId, uint16_t extendedTid,
                                              WdiRxThrottleParameters* throttle,
                                              NDIS_STATUS* status);
using WdiRxFlushConfirmFn = void (*)(NDIS_HANDLE dataPathHandle);
using WdiAllocateFrameMetadataFn = WdiFrameMetadata* (*)(NDIS_HANDLE dataPathHandle);
using WdiFreeFrameMetadataFn = void (*)(NDIS_HANDLE dataPathHandle, WdiFrameMetadata* metadata);

// The receive entries of the OS's data-path table.
struct WdiRxDataApi {
    NDIS_HANDLE DataPathHandle = nullptr;
    WdiRxInorderDataIndicationFn RxInorderDataIndication = nullptr;
    WdiRxFlushConfirmFn RxFlushConfirm = nullptr;
    WdiAllocateFrameMetadataFn AllocateFrameMetadata = nullptr;
    WdiFreeFrameMetadataFn FreeFrameMetadata = nullptr;
};

// The receive handlers of the driver's data-path table.
struct WdiRxHandlers {
    void (*RxStop)(void* context, uint16_t portId, NDIS_STATUS* status) = nullptr;
    void (*RxFlush)(void* context) = nullptr;
    void (*RxRestart)(void* context, uint16_t portId) = nullptr;
    void (*RxGetMpdus)(void* context, uint16_t peerId, uint16_t extendedTid,
                       NET_BUFFER_LIST** frames) = nullptr;
    void (*RxReturnFrames)(void* context, NET_BUFFER_LIST* frames) = nullptr;
    void (*RxResume)(void* context) = nullptr;
};

// One received frame as the OS saw it while it held it.
struct ReceivedFrame {
    uint16_t ExtendedTid = 0;       // the port index
    std::vector<uint8_t> Bytes;     // the frame's data
    std::vector<uint8_t> Context;   // the media-specific information, 48 bytes
    uint32_t UserPriority = 0;
    const uint8_t* DataAddress = nullptr;  // where the bytes were (zero-copy checks)
};

struct RxIndicationRecord {
    uint32_t Level = 0;
    uint16_t PeerId = 0;
    uint16_t ExtendedTid = 0;
    bool Throttle = false;
    uint32_t MaxNblsToIndicate = 0;
};

class RxDataPathHost {
public:
    RxDataPathHost();
    ~RxDataPathHost();
    RxDataPathHost(const RxDataPathHost&) = delete;
    RxDataPathHost& operator=(const RxDataPathHost&) = delete;

    const WdiRxDataApi& Api() const { return api_; }
    void Attach(void* driverContext, const WdiRxHandlers& handlers);

    // While paused every indication is answered "paused" and nothing is pulled.
    void SetPaused(bool paused);
    // The next `count` indications are answered "paused" whatever the state.
    void AnswerPausedNext(uint32_t count);
    // With autoReturn frames go back inside the indication that brought them.
    void SetAutoReturn(bool autoReturn) { autoReturn_ = autoReturn; }
    // With keepBytes off only counts are kept (benchmarks).
    void SetKeepBytes(bool keep) { keepBytes_ = keep; }
    // Whether frame metadata is handed out filled with a pattern, as a
    // verifier would, so that a driver relying on zeroes it did not write
    // shows it (on unless switched off, as the benchmarks do: a release OS
    // hands out what the lookaside list holds).
    void SetFillMetadata(bool fill) { fillMetadata_ = fill; }

    // Gives every frame held back to the driver; returns how many.
    size_t ReturnAll();
    // Asks the driver to flush what it holds for the OS.
    void Flush();
    // Unpauses and asks the driver to resume indicating.
    void Resume();
    void Stop(uint16_t portId, NDIS_STATUS* status);
    void Restart(uint16_t portId);

    std::vector<ReceivedFrame> Frames() const;
    std::vector<RxIndicationRecord> Indications() const;
    size_t FrameCount() const;
    size_t HeldCount() const;
    uint32_t FlushConfirms() const;
    uint32_t MetadataOutstanding() const;
    void Clear();

private:
    static void OnIndication(NDIS_HANDLE handle, uint32_t level, uint16_t peerId,
                             uint16_t extendedTid, WdiRxThrottleParameters* throttle,
                             NDIS_STATUS* status);
    static void OnFlushConfirm(NDIS_HANDLE handle);
    static WdiFrameMetadata* OnAllocateMetadata(NDIS_HANDLE handle);
    static void OnFreeMetadata(NDIS_HANDLE handle, WdiFrameMetadata* metadata);
    void Pull(uint16_t extendedTid);

    static constexpr size_t kHeldRoom = 4096;

    WdiRxDataApi api_{};
    WdiRxHandlers handlers_{};
    void* driverContext_ = nullptr;
    bool autoReturn_ = false;
    bool keepBytes_ = true;
    bool fillMetadata_ = true;

    mutable std::mutex mutex_;
    bool paused_ = false;
    uint32_t pausedAnswers_ = 0;
    std::vector<NET_BUFFER_LIST*> held_;
    std::vector<ReceivedFrame> frames_;
    size_t frameCount_ = 0;
    std::vector<RxIndicationRecord> indications_;
    uint32_t flushConfirms_ = 0;
    uint32_t metadataOut_ = 0;
    // Metadata the driver gave back, handed out again (with the fresh
    // pattern) as a lookaside list would: no allocation per frame once warm.
    std::vector<WdiFrameMetadata*> spareMetadata_;
};

}  // namespace os::wdi
