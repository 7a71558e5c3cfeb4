/*
 * Plays the ACPI driver for method evaluation requests: tests install an answer per device object
 * and method name, and the device control call looks it up and writes it into the caller's output.
 * Requests are checked first, then counted, and answered either at once or, for a device set to
 * pending and a caller with an event, on a separate thread. Answers, counts and captured inputs
 * live in one process-wide state under a single lock. Completion threads work on their own copy of
 * the answer and never take that lock.
 */
#include "os/platform/acpi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace os {
namespace {

// What one method answers. Evaluate looks at Failure first, then Raw, then Package, and
// dereferences Package without a test, so an answer with no failure must hold one of the two
// others.
struct Answer {
    std::optional<std::vector<acpi::Element>> Package;
    std::optional<std::vector<uint8_t>> Raw;
    NTSTATUS Failure = STATUS_SUCCESS;
};

struct Device {
    std::map<std::string, Answer> Answers;
    std::map<std::string, uint32_t> Evaluations;
    std::map<std::string, std::vector<std::vector<uint8_t>>> ArgumentInputs;
    bool Pending = false;
};

struct State {
    std::mutex Lock;
    std::map<void*, Device> Devices;
    std::vector<std::thread> Completions;
    ~State() {
        // A joinable std::thread that is destroyed ends the process, so completions still listed
        // are waited for here.
        for (std::thread& t : Completions) t.join();
    }
};

State& Global() {
    static State state;
    return state;
}

void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The method name of an input record: the name field up to its first zero.
std::string MethodName(std::span<const uint8_t> input) {
    std::string name;
    // The name starts behind the 4-byte signature. It ends at a zero, at the end of the field or
    // at the end of the input, so a name filling the field needs no terminator.
    for (size_t i = 4; i < input.size() && i < 4 + ACPI_EVAL_NAME_FIELD && input[i] != 0; ++i) {
        name.push_back(static_cast<char>(input[i]));
    }
    return name;
}

// The method name of an input with arguments: four characters.
std::string FourCharacters(std::span<const uint8_t> input) {
    std::string name;
    // No bounds check of its own: ArgumentsWellFormed has to pass first, which guarantees at least
    // 16 bytes.
    for (size_t i = 4; i < 8; ++i) name.push_back(static_cast<char>(input[i]));
    return name;
}

// An input with arguments: its signature, the size of what follows, and
// every argument inside it.
bool ArgumentsWellFormed(std::span<const uint8_t> input) {
    constexpr size_t kHead = 16;
    if (input.size() < kHead || GetU32(input.data()) != ACPI_EVAL_INPUT_SIGNATURE_COMPLEX) {
        return false;
    }
    // The size field counts only the bytes behind the 16-byte head. One argument with 4 data bytes
    // makes a 24-byte input whose size field is 8.
    if (GetU32(input.data() + 8) != input.size() - kHead) return false;
    const uint32_t count = GetU32(input.data() + 12);
    size_t at = kHead;
    for (uint32_t i = 0; i < count; ++i) {
        // The argument's 4-byte header must fit before its length is read from bytes 2 and 3. An
        // overlarge count ends here too, once the input runs out.
        if (at + 4 > input.size()) return false;
        const size_t length = input[at + 2] | input[at + 3] << 8;
        at += 4 + length;
        if (at > input.size()) return false;
    }
    // Bytes left over behind the last argument make the input malformed; with no arguments it must
    // be exactly the head.
    return at == input.size();
}

// Writes the answer into the output; the status and the bytes written.
IO_STATUS_BLOCK Evaluate(const std::optional<Answer>& answer, std::span<uint8_t> output) {
    IO_STATUS_BLOCK result;
    result.Information = 0;
    if (!answer.has_value()) {
        result.Status = STATUS_OBJECT_NAME_NOT_FOUND;
        return result;
    }
    if (answer->Failure != STATUS_SUCCESS) {
        result.Status = answer->Failure;
        return result;
    }
    if (answer->Raw.has_value()) {
        // Raw bytes are cut to the output's size and still succeed, with no overflow status, so a
        // test can hand back short or malformed records.
        const size_t n = std::min(output.size(), answer->Raw->size());
        // With nothing to copy either pointer may be null, which memcpy does not allow even for
        // zero bytes.
        if (n != 0) std::memcpy(output.data(), answer->Raw->data(), n);
        result.Status = STATUS_SUCCESS;
        result.Information = static_cast<uint32_t>(n);
        return result;
    }
    const std::vector<uint8_t> record = acpi::OutputRecord(*answer->Package);
    if (output.size() < ACPI_EVAL_OUTPUT_HEAD) {
        result.Status = STATUS_BUFFER_TOO_SMALL;
        return result;
    }
    if (output.size() < record.size()) {
        // Only the head, with the length the whole package needs.
        std::memcpy(output.data(), record.data(), ACPI_EVAL_OUTPUT_HEAD);
        result.Status = STATUS_BUFFER_OVERFLOW;
        // The caller can read the needed length at offset 4 of the head and call again with a
        // buffer that large.
        result.Information = ACPI_EVAL_OUTPUT_HEAD;
        return result;
    }
    std::memcpy(output.data(), record.data(), record.size());
    result.Status = STATUS_SUCCESS;
    result.Information = static_cast<uint32_t>(record.size());
    return result;
}

}  // namespace

NTSTATUS IoCallDriverDeviceControl(void* deviceObject, uint32_t code, bool internal,
                                   std::span<const uint8_t> input, std::span<uint8_t> output,
                                   KEvent* event, IO_STATUS_BLOCK* ioStatus) {
    if (ioStatus == nullptr) return STATUS_INVALID_PARAMETER;
    // Rejected requests end here, before the state is touched, so they are not counted as
    // evaluations.
    auto finish = [&](NTSTATUS status) {
        ioStatus->Status = status;
        ioStatus->Information = 0;
        return status;
    };
    if (deviceObject == nullptr || internal ||
        (code != IOCTL_ACPI_EVAL_METHOD_EX && code != IOCTL_ACPI_EVAL_METHOD)) {
        return finish(STATUS_INVALID_DEVICE_REQUEST);
    }
    const bool withArguments = code == IOCTL_ACPI_EVAL_METHOD;
    // The size test comes before GetU32, which reads four bytes unchecked.
    if (withArguments ? !ArgumentsWellFormed(input)
                      : input.size() < 8 || GetU32(input.data()) != ACPI_EVAL_INPUT_SIGNATURE_EX) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    const std::string method = withArguments ? FourCharacters(input) : MethodName(input);
    State& s = Global();
    std::unique_lock lock(s.Lock);
    // Creates the entry on first use, so a device nobody configured still has its evaluations
    // counted. A method without arguments then fails there with STATUS_OBJECT_NAME_NOT_FOUND.
    Device& device = s.Devices[deviceObject];
    device.Evaluations[method]++;
    if (withArguments) device.ArgumentInputs[method].emplace_back(input.begin(), input.end());
    std::optional<Answer> answer;
    if (auto it = device.Answers.find(method); it != device.Answers.end()) {
        answer = it->second;
    } else if (withArguments) {
        // A device-specific method nobody installed takes the input and
        // answers nothing.
        answer = Answer{};
        answer->Raw = std::vector<uint8_t>{};
    }
    // Without an event the caller could not learn of a later completion, so the request is
    // answered at once even on a pending device.
    if (!device.Pending || event == nullptr) {
        const IO_STATUS_BLOCK result = Evaluate(answer, output);
        *ioStatus = result;
        return result.Status;
    }
    // The ACPI driver answers on its own thread; the caller's buffers stay
    // in use until the event is set.
    ioStatus->Status = STATUS_PENDING;
    // Set before the thread starts; written afterwards, it could overwrite the final status.
    ioStatus->Information = 0;
    // The answer is captured by value, so a Reset or a new answer meanwhile does not change this
    // request. output, event and ioStatus still refer to the caller's memory.
    s.Completions.emplace_back([answer, output, event, ioStatus] {
        std::this_thread::yield();
        *ioStatus = Evaluate(answer, output);
        // Set last, since the caller may release its buffers as soon as it wakes.
        event->Set();
    });
    return STATUS_PENDING;
}

namespace acpi {

std::vector<Element> Integers(std::span<const uint32_t> values) {
    std::vector<Element> out;
    for (uint32_t v : values) {
        Element e;
        e.Type = ACPI_ELEMENT_INTEGER;
        e.Data.resize(4);
        PutU32(e.Data.data(), v);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<Element> Integers(std::initializer_list<uint32_t> values) {
    return Integers(std::span<const uint32_t>(values.begin(), values.size()));
}

std::vector<uint8_t> OutputRecord(std::span<const Element> package) {
    // Each element takes a 4-byte header plus its data, back to back without padding: two integers
    // add 16 bytes to the head. The total goes into the record as its length, head included.
    size_t length = ACPI_EVAL_OUTPUT_HEAD;
    for (const Element& e : package) length += 4 + e.Data.size();
    std::vector<uint8_t> out(length, 0);
    PutU32(out.data(), ACPI_EVAL_OUTPUT_SIGNATURE);
    PutU32(out.data() + 4, static_cast<uint32_t>(length));
    PutU32(out.data() + 8, static_cast<uint32_t>(package.size()));
    size_t at = ACPI_EVAL_OUTPUT_HEAD;
    for (const Element& e : package) {
        PutU16(out.data() + at, e.Type);
        PutU16(out.data() + at + 2, static_cast<uint16_t>(e.Data.size()));
        std::copy(e.Data.begin(), e.Data.end(), out.begin() + static_cast<ptrdiff_t>(at + 4));
        at += 4 + e.Data.size();
    }
    return out;
}

void SetPackage(void* deviceObject, std::string_view method, std::vector<Element> package) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    Answer a;
    a.Package = std::move(package);
    // Replaces the method's whole earlier answer, so a failure or raw output set before does not
    // linger.
    s.Devices[deviceObject].Answers[std::string(method)] = std::move(a);
}

void SetFailure(void* deviceObject, std::string_view method, NTSTATUS status) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    Answer a;
    // STATUS_SUCCESS in Failure means "no failure" to Evaluate, which would then go on to a
    // Package that is not there.
    a.Failure = status == STATUS_SUCCESS ? STATUS_UNSUCCESSFUL : status;
    s.Devices[deviceObject].Answers[std::string(method)] = std::move(a);
}

void SetRawOutput(void* deviceObject, std::string_view method, std::vector<uint8_t> bytes) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    Answer a;
    a.Raw = std::move(bytes);
    s.Devices[deviceObject].Answers[std::string(method)] = std::move(a);
}

void SetPending(void* deviceObject, bool pending) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    s.Devices[deviceObject].Pending = pending;
}

void Reset(void* deviceObject) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    // Drops answers, counts, captured inputs and the pending flag together. Completions under way
    // carry on with their own copies.
    s.Devices.erase(deviceObject);
}

void ResetAll() {
    State& s = Global();
    std::vector<std::thread> running;
    {
        std::lock_guard lock(s.Lock);
        s.Devices.clear();
        // Taken out under the lock but joined after it is released, so other calls are not held up
        // while the threads finish.
        running.swap(s.Completions);
    }
    for (std::thread& t : running) t.join();
}

uint32_t EvaluationCount(void* deviceObject, std::string_view method) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    // Looked up with find, so that asking about an unknown device or method adds no entry.
    auto d = s.Devices.find(deviceObject);
    if (d == s.Devices.end()) return 0;
    auto m = d->second.Evaluations.find(std::string(method));
    return m == d->second.Evaluations.end() ? 0 : m->second;
}

std::vector<std::vector<uint8_t>> ArgumentInputs(void* deviceObject, std::string_view method) {
    State& s = Global();
    std::lock_guard lock(s.Lock);
    auto d = s.Devices.find(deviceObject);
    if (d == s.Devices.end()) return {};
    auto m = d->second.ArgumentInputs.find(std::string(method));
    return m == d->second.ArgumentInputs.end() ? std::vector<std::vector<uint8_t>>{} : m->second;
}

}  // namespace acpi
}  // namespace os
