/*
 * Plays the boot ROM's side of a firmware download and checks each step against the generated
 * images. The order is semaphore, patch sections, patch finish, an optional Bluetooth section, RAM
 * regions, start; a patch already present skips the patch part. A target command opens a piece in
 * target_, OnData fills and compares it, and the last byte closes it and moves on to the next.
 * Progress lives in report_. Once its failed flag is set, every command but a register read is
 * refused until Reset.
 */
#include "sim/firmware/rom.h"

#include <algorithm>

#include "sim/common/bytes.h"
#include "sim/common/text.h"

namespace sim::fw {
namespace {

constexpr uint16_t kCmdData = 0;
constexpr uint16_t kCmdRamTarget = 1;
constexpr uint16_t kCmdStart = 2;
constexpr uint16_t kCmdRegisterRead = 3;
constexpr uint16_t kCmdPatchTarget = 5;
constexpr uint16_t kCmdFinish = 7;
constexpr uint16_t kCmdSemaphore = 0x10;
constexpr uint16_t kCmdBtStatus = 0x11;
constexpr uint32_t kPlainMode = 0x80000000;  // download mode word without a patch-data mode
constexpr uint8_t kEventResult = 1;
constexpr uint8_t kEventRegister = 2;
constexpr uint8_t kEventFailure = 3;
constexpr uint8_t kEventSemaphore = 4;
constexpr uint8_t kEventBtStatus = 6;
constexpr uint8_t kSemaphoreGet = 1;
constexpr uint8_t kFinishBluetooth = 1;
constexpr uint32_t kStartOptionsAlways = 0x2;
constexpr uint32_t kStartOptionsAddress = 0x1;
constexpr uint32_t kBtSectionType = 2;

// Pieces not marked for download are left out, so the counts and indexes in the report cover just
// what the host has to send, in image order.
std::vector<PieceProgress> Downloaded(std::span<const DownloadPiece> pieces) {
    std::vector<PieceProgress> out;
    for (const auto& p : pieces) {
        if (p.downloaded) out.push_back({p});
    }
    return out;
}

// True for an empty list, so an image without pieces to download does not block the finish or the
// start.
bool AllConfirmed(std::span<const PieceProgress> pieces) {
    return std::all_of(pieces.begin(), pieces.end(), [](const auto& p) { return p.Confirmed(); });
}

// Bluetooth and RAM targets share one command id, so both read as "region" in a message.
const char* TargetName(uint16_t id) {
    return id == kCmdPatchTarget ? "patch section" : "region";
}

}  // namespace

const char* ErrorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Malformed:
            return "malformed";
        case ErrorKind::OutOfOrder:
            return "out of order";
        case ErrorKind::Mismatch:
            return "mismatch";
        case ErrorKind::Unknown:
            return "unknown";
        case ErrorKind::Refused:
            return "refused";
    }
    return "?";
}

// When the patch was already present no patch finish happens and its sections stay empty, so they
// count only after a finish. The Bluetooth section plays no part in the result.
bool DownloadReport::Complete() const {
    return started && !failed && AllConfirmed(ramRegions) &&
           (!patchFinished || AllConfirmed(patchSections));
}

// Reset comes first because it clears both presence flags; the options set afterwards would
// otherwise be lost.
BootRom::BootRom(const FirmwareImages& images, RomOptions options, RegisterRead readRegister,
                 ErrorLog& errors)
    : images_(images), readRegister_(std::move(readRegister)), errors_(errors) {
    Reset(false);
    patchPresent_ = options.patchPresent;
    btPresent_ = options.btPatchPresent;
}

void BootRom::Reset(bool keepPatch) {
    // Both states are taken before report_ is replaced, because Finish records a completed patch
    // only there. They then live on as the presence flags.
    const bool patch = keepPatch && PatchApplied();
    const bool bt = keepPatch && BtApplied();
    report_ = DownloadReport{};
    report_.patchSections = Downloaded(images_.romPatch.sections);
    report_.ramRegions = Downloaded(images_.ram.regions);
    patchPresent_ = patch;
    btPresent_ = bt;
    // A kept patch does not keep the semaphore or the Bluetooth query; the host has to ask for
    // both again.
    semaphoreGranted_ = false;
    btQueried_ = false;
    target_ = Target::None;
    nextPatch_ = 0;
    nextRam_ = 0;
}

Answer BootRom::Event1(const Command& c, uint8_t status) const {
    Answer a;
    a.id = kEventResult;
    a.sequence = c.sequence;
    a.body = {status, 0, 0, 0};
    return a;
}

// Besides logging and answering with the status, this fails the whole download. Handlers that only
// want a finding log it themselves.
Answer BootRom::Refuse(const Command& c, ErrorKind kind, uint8_t status, std::string text) {
    errors_.Add(kind, c.id, std::move(text));
    report_.failed = true;
    return Event1(c, status);
}

// The pointer leads into report_ and is good until Reset replaces it. Indexing needs no check
// here, because TargetAddress leaves target_ on Patch or Ram only while the matching index is
// inside its list.
PieceProgress* BootRom::Current() {
    switch (target_) {
        case Target::Patch:
            return &report_.patchSections[nextPatch_];
        case Target::Ram:
            return &report_.ramRegions[nextRam_];
        case Target::Bluetooth:
            return &*report_.btSection;
        case Target::None:
            break;
    }
    return nullptr;
}

std::optional<Answer> BootRom::OnCommand(const Command& c) {
    // Handled ahead of the failure test, so registers stay readable after a failed download.
    if (c.id == kCmdRegisterRead) return RegisterReadCommand(c);
    if (report_.failed) {
        return Refuse(c, ErrorKind::OutOfOrder, kRomOutOfOrder,
                      Format("command 0x%02x after the download failed", c.id));
    }
    switch (c.id) {
        case kCmdSemaphore:
            return Semaphore(c);
        case kCmdRamTarget:
        case kCmdPatchTarget:
            return TargetAddress(c);
        case kCmdFinish:
            return Finish(c);
        case kCmdBtStatus:
            return BtStatus(c);
        case kCmdStart:
            return Start(c);
        default:
            break;
    }
    // A command the ROM does not have is a finding but does not fail the download; the failure
    // event names it in its first byte.
    errors_.Add(ErrorKind::Unknown, c.id, Format("boot ROM has no command 0x%02x", c.id));
    Answer a;
    a.id = kEventFailure;
    a.sequence = c.sequence;
    a.body = {static_cast<uint8_t>(c.id), 0, 0, 0};
    return a;
}

std::optional<Answer> BootRom::Semaphore(const Command& c) {
    Answer a;
    a.id = kEventSemaphore;
    a.sequence = c.sequence;
    // The answer starts as an error and is overwritten only on success, so each early return
    // reports the error.
    a.body = {kSemaphoreError, 0, 0, 0};
    ByteReader r(c.payload);
    const uint8_t operation = r.U8(0);
    // A malformed request leaves the download usable and the host can ask again, unlike a request
    // in the middle of one, which fails it.
    if (c.payload.size() != 4 || operation != kSemaphoreGet) {
        errors_.Add(ErrorKind::Malformed, c.id,
                    Format("semaphore operation %u in %u bytes", operation,
                           static_cast<uint32_t>(c.payload.size())));
        return a;
    }
    if (target_ != Target::None || report_.started) {
        errors_.Add(ErrorKind::OutOfOrder, c.id, "semaphore requested in the middle of a download");
        report_.failed = true;
        return a;
    }
    // With a patch in place nothing is granted, and the host can go straight to the RAM regions.
    if (PatchApplied()) {
        a.body[0] = kSemaphorePatchPresent;
    } else {
        semaphoreGranted_ = true;
        a.body[0] = kSemaphoreDownload;
    }
    return a;
}

// The payload is three 32-bit words: address, length and mode. All three must equal those of the
// next piece of the image; the ROM takes no piece out of order.
std::optional<Answer> BootRom::TargetAddress(const Command& c) {
    ByteReader r(c.payload);
    const uint32_t address = r.U32(0);
    const uint32_t length = r.U32(4);
    const uint32_t mode = r.U32(8);
    if (c.payload.size() != 12) {
        return Refuse(c, ErrorKind::Malformed, kRomMalformed,
                      Format("target command with %u payload bytes",
                             static_cast<uint32_t>(c.payload.size())));
    }
    // A piece has to be filled completely before the next is opened. Current cannot be null here
    // because target_ is set.
    if (target_ != Target::None) {
        const PieceProgress* p = Current();
        return Refuse(c, ErrorKind::OutOfOrder, kRomOutOfOrder,
                      Format("new target 0x%08x while 0x%08x has %u of %u bytes", address,
                             p->piece.address, p->received, p->piece.length));
    }
    std::vector<PieceProgress>* list = nullptr;
    size_t* next = nullptr;
    if (c.id == kCmdPatchTarget) {
        if (!semaphoreGranted_ || report_.patchFinished) {
            return Refuse(c, ErrorKind::OutOfOrder, kRomOutOfOrder,
                          Format("patch section 0x%08x without the patch semaphore", address));
        }
        list = &report_.patchSections;
        next = &nextPatch_;
        // Set before the piece is checked, so each refusal further down has to put it back to
        // None; else Current would use a piece that was never accepted.
        target_ = Target::Patch;
    } else if (btQueried_ && !BtApplied() && images_.btPatch.has_value() &&
               !report_.btSection.has_value()) {
        // The one Bluetooth section shares the RAM code's command; its
        // target address tells them apart.
        for (const auto& p : images_.btPatch->sections) {
            if (!p.downloaded || p.address != address) continue;
            if (p.length != length || p.mode != mode) {
                return Refuse(c, ErrorKind::Mismatch, kRomMismatch,
                              Format("Bluetooth section 0x%08x: length %u mode 0x%08x, expected %u",
                                     address, length, mode, p.length));
            }
            report_.btSection = PieceProgress{p};
            // An empty section is closed at once, since no data will come to close it.
            target_ = p.length == 0 ? Target::None : Target::Bluetooth;
            return Event1(c, kRomAccepted);
        }
    }
    // No list yet means the command was neither a patch section nor the Bluetooth one, so it has
    // to be a RAM region.
    if (list == nullptr) {
        if (!PatchApplied()) {
            return Refuse(c, ErrorKind::OutOfOrder, kRomOutOfOrder,
                          Format("region 0x%08x before the patch is applied", address));
        }
        list = &report_.ramRegions;
        next = &nextRam_;
        target_ = Target::Ram;
    }
    // Guards the indexing below, for instance a fourth region when the image has three.
    if (*next >= list->size()) {
        target_ = Target::None;
        return Refuse(c, ErrorKind::OutOfOrder, kRomOutOfOrder,
                      Format("%s 0x%08x after all %zu were received", TargetName(c.id), address,
                             list->size()));
    }
    const DownloadPiece& expected = (*list)[*next].piece;
    // A ROM whose patch sections are signed takes them only in the
    // patch-data mode their security information asks for; the plain mode
    // of a download without it is refused outright.
    if (c.id == kCmdPatchTarget && expected.mode != kPlainMode && mode == kPlainMode) {
        target_ = Target::None;
        return Refuse(c, ErrorKind::Mismatch, kRomMismatch,
                      Format("patch section %zu at 0x%08x without its patch-data mode 0x%08x",
                             *next, address, expected.mode));
    }
    if (expected.address != address || expected.length != length || expected.mode != mode) {
        target_ = Target::None;
        return Refuse(
            c, ErrorKind::Mismatch, kRomMismatch,
            Format("%s %zu: target 0x%08x length %u mode 0x%08x, expected 0x%08x %u 0x%08x",
                   TargetName(c.id), *next, address, length, mode, expected.address,
                   expected.length, expected.mode));
    }
    // OnData advances the index only when data arrives, so an empty piece has to be stepped over
    // here.
    if (length == 0) {
        target_ = Target::None;
        ++*next;
    }
    return Event1(c, kRomAccepted);
}

// Data gets no answer. A failure here shows in the log and in the failed flag, and the host learns
// of it when its next command is refused.
void BootRom::OnData(std::span<const uint8_t> chunk) {
    PieceProgress* p = Current();
    if (p == nullptr || report_.failed) {
        errors_.Add(ErrorKind::OutOfOrder, kCmdData,
                    Format("%u bytes of download data with no target",
                           static_cast<uint32_t>(chunk.size())));
        report_.failed = true;
        return;
    }
    // Cannot wrap, because the test below never lets received pass the piece's length.
    const uint32_t remaining = p->piece.length - p->received;
    // A chunk may not run over into the next piece: with 4096 of 5000 bytes in, 904 are left and a
    // chunk of 905 is refused.
    if (chunk.size() > kMaxChunk || chunk.size() > remaining) {
        errors_.Add(ErrorKind::Malformed, kCmdData,
                    Format("chunk of %u bytes for 0x%08x with %u bytes left",
                           static_cast<uint32_t>(chunk.size()), p->piece.address, remaining));
        report_.failed = true;
        return;
    }
    // The Bluetooth image is sure to exist in the last case, as that target is set only from one
    // of its sections.
    const std::vector<uint8_t>& image = target_ == Target::Patch ? images_.romPatch.bytes
                                        : target_ == Target::Ram ? images_.ram.bytes
                                                                 : images_.btPatch->bytes;
    // Position in the image file: a piece at offset 0x200 with 0x800 bytes received continues at
    // 0xA00. The sum is made in size_t so that it does not wrap at 32 bits where size_t is wider.
    const size_t at = size_t{p->piece.fileOffset} + p->received;
    // Clipped to the image, so a piece that claims more than the image holds compares against
    // fewer bytes and differs at the first one beyond.
    const std::span<const uint8_t> want =
        at <= image.size() ? std::span(image).subspan(at, std::min(chunk.size(), image.size() - at))
                           : std::span<const uint8_t>();
    // Only the first difference of a piece is logged, with its offset in the piece: byte 5 of a
    // chunk that begins at 2048 gives 2053. It does not stop the transfer; the refusal comes at
    // the finish or start command, which wants confirmed pieces.
    if (!p->mismatch) {
        const auto diff = std::mismatch(chunk.begin(), chunk.end(), want.begin(), want.end());
        if (diff.first != chunk.end()) {
            p->mismatch = true;
            p->firstMismatch = p->received + static_cast<uint32_t>(diff.first - chunk.begin());
            errors_.Add(ErrorKind::Mismatch, kCmdData,
                        Format("data for 0x%08x differs from the image at byte %u",
                               p->piece.address, p->firstMismatch));
        }
    }
    p->received += static_cast<uint32_t>(chunk.size());
    ++p->chunks;
    ++report_.chunks;
    report_.bytes += chunk.size();
    if (p->received < p->piece.length) return;
    // The index moves only when the piece is full. Bluetooth has none, as it takes a single
    // section.
    if (target_ == Target::Patch) ++nextPatch_;
    if (target_ == Target::Ram) ++nextRam_;
    target_ = Target::None;
}

// Byte 1 selects what is finished: 0 the patch, 1 the Bluetooth patch; a larger value is
// malformed.
std::optional<Answer> BootRom::Finish(const Command& c) {
    ByteReader r(c.payload);
    const uint8_t which = r.U8(1);
    if (c.payload.size() != 4 || which > kFinishBluetooth) {
        return Refuse(c, ErrorKind::Malformed, kRomMalformed,
                      Format("finish with %u payload bytes, kind %u",
                             static_cast<uint32_t>(c.payload.size()), which));
    }
    if (target_ != Target::None) {
        return Refuse(c, ErrorKind::OutOfOrder, kRomOutOfOrder,
                      "finish while a piece is incomplete");
    }
    if (which == kFinishBluetooth) {
        // Needs the query and its section first, and is accepted once.
        if (!btQueried_ || !report_.btSection.has_value() || report_.btFinished) {
            return Refuse(c, ErrorKind::OutOfOrder, kRomOutOfOrder,
                          "Bluetooth finish without its section");
        }
        if (!report_.btSection->Confirmed()) {
            return Refuse(c, ErrorKind::Mismatch, kRomMismatch, "Bluetooth section not confirmed");
        }
        report_.btFinished = true;
        return Event1(c, kRomAccepted);
    }
    if (!semaphoreGranted_ || report_.patchFinished) {
        return Refuse(c, ErrorKind::OutOfOrder, kRomOutOfOrder, "patch finish without a download");
    }
    // The count is tested before the contents, so a missing section is reported as out of order
    // and a wrong one as a mismatch.
    if (nextPatch_ != report_.patchSections.size()) {
        return Refuse(
            c, ErrorKind::OutOfOrder, kRomOutOfOrder,
            Format("patch finish after %u of %u sections", static_cast<uint32_t>(nextPatch_),
                   static_cast<uint32_t>(report_.patchSections.size())));
    }
    if (!AllConfirmed(report_.patchSections)) {
        return Refuse(c, ErrorKind::Mismatch, kRomMismatch, "patch finish with differing sections");
    }
    report_.patchFinished = true;
    return Event1(c, kRomAccepted);
}

std::optional<Answer> BootRom::BtStatus(const Command& c) {
    ByteReader r(c.payload);
    const uint8_t kind = r.U8(0);
    const uint32_t secondType = r.U32(4);
    Answer a;
    a.sequence = c.sequence;
    // Preset to the failure event, which each early return sends as it stands; only the full path
    // turns it into a status answer.
    a.id = kEventFailure;
    a.body = {static_cast<uint8_t>(c.id), 0, 0, 0};
    if (!images_.btPatch.has_value()) {
        errors_.Add(ErrorKind::Unknown, c.id, "Bluetooth patch query on a chip without one");
        return a;
    }
    if (c.payload.size() != 12 || kind != 1 || secondType != kBtSectionType) {
        errors_.Add(ErrorKind::Malformed, c.id,
                    Format("Bluetooth query kind %u type %u in %u bytes", kind, secondType,
                           static_cast<uint32_t>(c.payload.size())));
        return a;
    }
    // Of the three refusals here this alone fails the download, since it means the host broke the
    // order of steps.
    if (!PatchApplied() || target_ != Target::None) {
        errors_.Add(ErrorKind::OutOfOrder, c.id, "Bluetooth query before the patch is applied");
        report_.failed = true;
        return a;
    }
    // Opens the way for the Bluetooth section in TargetAddress and for its finish.
    btQueried_ = true;
    a.id = kEventBtStatus;
    a.body.assign(8, 0);
    a.body[0] = BtApplied() ? kBtPatchPresent : kBtPatchNeeded;
    return a;
}

std::optional<Answer> BootRom::Start(const Command& c) {
    ByteReader r(c.payload);
    const uint32_t options = r.U32(0);
    const uint32_t address = r.U32(4);
    if (c.payload.size() != 8) {
        return Refuse(
            c, ErrorKind::Malformed, kRomMalformed,
            Format("start with %u payload bytes", static_cast<uint32_t>(c.payload.size())));
    }
    // Nothing may be half received, the patch must be in place and each region must have arrived.
    // Whether the contents were right is tested next, as a mismatch.
    if (target_ != Target::None || !PatchApplied() || nextRam_ != report_.ramRegions.size()) {
        return Refuse(
            c, ErrorKind::OutOfOrder, kRomOutOfOrder,
            Format("start after %u of %u regions (patch %u)", static_cast<uint32_t>(nextRam_),
                   static_cast<uint32_t>(report_.ramRegions.size()), PatchApplied()));
    }
    if (!AllConfirmed(report_.ramRegions)) {
        return Refuse(c, ErrorKind::Mismatch, kRomMismatch, "start with differing regions");
    }
    const RamImage& ram = images_.ram;
    // An image with a start address wants options 0x2 | 0x1 = 0x3 and that address; one without
    // wants 0x2 and address 0.
    const uint32_t wantOptions =
        kStartOptionsAlways | (ram.hasStartAddress ? kStartOptionsAddress : 0);
    const uint32_t wantAddress = ram.hasStartAddress ? ram.startAddress : 0;
    if (options != wantOptions || address != wantAddress) {
        return Refuse(c, ErrorKind::Mismatch, kRomMismatch,
                      Format("start options 0x%x address 0x%08x, expected 0x%x 0x%08x", options,
                             address, wantOptions, wantAddress));
    }
    // From here Complete can be true, and a new semaphore request counts as out of order until
    // Reset.
    report_.started = true;
    return Event1(c, kRomAccepted);
}

// The address is the second word of the 12-byte payload, and the answer gives it back ahead of the
// value. A request of another size is logged and gets no answer, but does not fail the download.
std::optional<Answer> BootRom::RegisterReadCommand(const Command& c) {
    ByteReader r(c.payload);
    const uint32_t address = r.U32(4);
    if (c.payload.size() != 12) {
        errors_.Add(
            ErrorKind::Malformed, c.id,
            Format("register read with %u payload bytes", static_cast<uint32_t>(c.payload.size())));
        return std::nullopt;
    }
    Answer a;
    a.id = kEventRegister;
    a.sequence = c.sequence;
    a.body.assign(8, 0);
    ByteWriter w(a.body);
    w.U32(0, address);
    w.U32(4, readRegister_(address));
    return a;
}

}  // namespace sim::fw
