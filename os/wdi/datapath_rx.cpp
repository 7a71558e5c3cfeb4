#include "os/wdi/datapath_rx.h"

#include <cstring>

#include "os/kernel/verifier.h"

namespace os::wdi {

namespace {
RxDataPathHost* HostOf(NDIS_HANDLE handle) { return static_cast<RxDataPathHost*>(handle); }

// While a pull runs, the host's spare metadata belongs to the pulling thread
// as a processor's own lookaside list would: the driver's allocations in it
// take no lock each, and the pull settles the counts once.
struct PullScope {
    const void* Host = nullptr;
    std::vector<WdiFrameMetadata*>* Spare = nullptr;
    uint32_t Taken = 0;
};
thread_local PullScope tPull;

// The bytes a frame's NET_BUFFER describes, from its mapped descriptor.
const uint8_t* FrameData(const NET_BUFFER_LIST* frame, uint32_t* length) {
    *length = 0;
    const NET_BUFFER* nb = frame->FirstNetBuffer;
    if (nb == nullptr || nb->CurrentMdl == nullptr) return nullptr;
    const MDL* mdl = nb->CurrentMdl;
    if (mdl->MappedSystemVa == nullptr || nb->CurrentMdlOffset > mdl->ByteCount ||
        nb->DataLength > mdl->ByteCount - nb->CurrentMdlOffset) {
        VerifierFail("received frame whose NET_BUFFER runs past its descriptor");
        return nullptr;
    }
    *length = nb->DataLength;
    return mdl->MappedSystemVa + nb->CurrentMdlOffset;
}
}  // namespace

RxDataPathHost::RxDataPathHost() {
    // Room for as many frames as a driver lends at once, as the OS's own
    // lists have from the start: holding frames never grows them.
    held_.reserve(kHeldRoom);
    api_.DataPathHandle = this;
    api_.RxInorderDataIndication = OnIndication;
    api_.RxFlushConfirm = OnFlushConfirm;
    api_.AllocateFrameMetadata = OnAllocateMetadata;
    api_.FreeFrameMetadata = OnFreeMetadata;
}

RxDataPathHost::~RxDataPathHost() {
    for (WdiFrameMetadata* m : spareMetadata_) delete m;
}

void RxDataPathHost::Attach(void* driverContext, const WdiRxHandlers& handlers) {
    driverContext_ = driverContext;
    handlers_ = handlers;
}

void RxDataPathHost::SetPaused(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
}

void RxDataPathHost::AnswerPausedNext(uint32_t count) {
    std::lock_guard lock(mutex_);
    pausedAnswers_ = count;
}

void RxDataPathHost::OnIndication(NDIS_HANDLE handle, uint32_t level, uint16_t peerId,
                                  uint16_t extendedTid, WdiRxThrottleParameters* throttle,
                                  NDIS_STATUS* status) {
    RxDataPathHost* host = HostOf(handle);
    bool paused = false;
    {
        std::lock_guard lock(host->mutex_);
        // Without kept bytes (benchmarks) no record grows per indication.
        if (host->keepBytes_) {
            RxIndicationRecord r;
            r.Level = level;
            r.PeerId = peerId;
            r.ExtendedTid = extendedTid;
            r.Throttle = throttle != nullptr;
            if (throttle != nullptr) r.MaxNblsToIndicate = throttle->MaxNblsToIndicate;
            host->indications_.push_back(r);
        }
        paused = host->paused_;
        if (host->pausedAnswers_ != 0) {
            --host->pausedAnswers_;
            paused = true;
        }
    }
    if (status != nullptr) *status = paused ? kStatusNdisPaused : STATUS_SUCCESS;
    if (!paused) host->Pull(extendedTid);
}

void RxDataPathHost::Pull(uint16_t extendedTid) {
    if (handlers_.RxGetMpdus == nullptr) return;
    NET_BUFFER_LIST* chain = nullptr;
    // A pull nested in another on this thread (the driver indicating from
    // inside one) uses the outer one's spares; a pull beside another
    // thread's finds them gone and allocates afresh, as an empty lookaside
    // list does.
    std::vector<WdiFrameMetadata*> spare;
    const bool own = tPull.Host == nullptr;
    if (own) {
        {
            std::lock_guard lock(mutex_);
            spare.swap(spareMetadata_);
        }
        tPull = {this, &spare, 0};
    }
    handlers_.RxGetMpdus(driverContext_, kWdiPeerAll, extendedTid, &chain);
    const uint32_t taken = own ? tPull.Taken : 0;
    if (own) tPull = {};
    for (NET_BUFFER_LIST* f = chain; f != nullptr; f = f->Next) {
        if (f->MiniportReserved[0] == nullptr) VerifierFail("frame handed out without metadata");
    }
    {
        std::lock_guard lock(mutex_);
        if (own) {
            metadataOut_ += taken;
            // Metadata given back meanwhile joins what the pull left.
            if (spareMetadata_.empty()) {
                spareMetadata_.swap(spare);
            } else {
                spareMetadata_.insert(spareMetadata_.end(), spare.begin(), spare.end());
            }
        }
        for (NET_BUFFER_LIST* f = chain; f != nullptr; f = f->Next) {
            ++frameCount_;
            if (!keepBytes_) continue;
            ReceivedFrame r;
            r.ExtendedTid = extendedTid;
            uint32_t length = 0;
            const uint8_t* data = FrameData(f, &length);
            r.DataAddress = data;
            if (data != nullptr) r.Bytes.assign(data, data + length);
            const auto* context = static_cast<const uint8_t*>(f->NetBufferListInfo[MediaSpecificInformation]);
            if (context != nullptr) r.Context.assign(context, context + 48);
            r.UserPriority = static_cast<uint32_t>(
                reinterpret_cast<uintptr_t>(f->NetBufferListInfo[Ieee8021QNetBufferListInfo]));
            frames_.push_back(std::move(r));
        }
        if (!autoReturn_) {
            for (NET_BUFFER_LIST* f = chain; f != nullptr; f = f->Next) held_.push_back(f);
            return;
        }
    }
    if (chain != nullptr && handlers_.RxReturnFrames != nullptr) {
        handlers_.RxReturnFrames(driverContext_, chain);
    }
}

size_t RxDataPathHost::ReturnAll() {
    std::vector<NET_BUFFER_LIST*> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    const size_t count = held.size();
    if (count != 0 && handlers_.RxReturnFrames != nullptr) {
        for (size_t i = 0; i + 1 < count; ++i) held[i]->Next = held[i + 1];
        held.back()->Next = nullptr;
        handlers_.RxReturnFrames(driverContext_, held.front());
    }
    // The emptied list goes back with its room: the next indications hold
    // their frames without growing it again, as the OS's own lists would.
    held.clear();
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) held_.swap(held);
    }
    return handlers_.RxReturnFrames != nullptr ? count : 0;
}

void RxDataPathHost::Flush() {
    if (handlers_.RxFlush != nullptr) handlers_.RxFlush(driverContext_);
}

void RxDataPathHost::Resume() {
    SetPaused(false);
    if (handlers_.RxResume != nullptr) handlers_.RxResume(driverContext_);
}

void RxDataPathHost::Stop(uint16_t portId, NDIS_STATUS* status) {
    if (handlers_.RxStop != nullptr) handlers_.RxStop(driverContext_, portId, status);
}

void RxDataPathHost::Restart(uint16_t portId) {
    if (handlers_.RxRestart != nullptr) handlers_.RxRestart(driverContext_, portId);
}

void RxDataPathHost::OnFlushConfirm(NDIS_HANDLE handle) {
    RxDataPathHost* host = HostOf(handle);
    std::lock_guard lock(host->mutex_);
    ++host->flushConfirms_;
}

WdiFrameMetadata* RxDataPathHost::OnAllocateMetadata(NDIS_HANDLE handle) {
    RxDataPathHost* host = HostOf(handle);
    WdiFrameMetadata* metadata = nullptr;
    if (tPull.Host == host) {
        ++tPull.Taken;
        if (!tPull.Spare->empty()) {
            metadata = tPull.Spare->back();
            tPull.Spare->pop_back();
        }
    } else {
        std::lock_guard lock(host->mutex_);
        ++host->metadataOut_;
        if (!host->spareMetadata_.empty()) {
            metadata = host->spareMetadata_.back();
            host->spareMetadata_.pop_back();
        }
    }
    if (metadata == nullptr) metadata = new WdiFrameMetadata();
    // Fresh or given back, the driver finds no zeroes it could rely on.
    if (host->fillMetadata_) {
        std::memset(metadata->Reserved, 0xA5, sizeof(metadata->Reserved));
        metadata->Word32 = 0xA5A5A5A5;
    }
    return metadata;
}

void RxDataPathHost::OnFreeMetadata(NDIS_HANDLE handle, WdiFrameMetadata* metadata) {
    RxDataPathHost* host = HostOf(handle);
    if (metadata == nullptr) return;
    std::lock_guard lock(host->mutex_);
    --host->metadataOut_;
    host->spareMetadata_.push_back(metadata);
}

std::vector<ReceivedFrame> RxDataPathHost::Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}
std::vector<RxIndicationRecord> RxDataPathHost::Indications() const {
    std::lock_guard lock(mutex_);
    return indications_;
}
size_t RxDataPathHost::FrameCount() const {
    std::lock_guard lock(mutex_);
    return frameCount_;
}
size_t RxDataPathHost::HeldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}
uint32_t RxDataPathHost::FlushConfirms() const {
    std::lock_guard lock(mutex_);
    return flushConfirms_;
}
uint32_t RxDataPathHost::MetadataOutstanding() const {
    std::lock_guard lock(mutex_);
    return metadataOut_;
}
void RxDataPathHost::Clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    indications_.clear();
    frameCount_ = 0;
}

}  // namespace os::wdi
