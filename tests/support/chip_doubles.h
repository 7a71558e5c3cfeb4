// Test doubles behind the chip layer's neighbours: a register file behind
// HW_IO_READ32/HW_IO_WRITE32 and a recorder behind ZqCmdSendSetQueryRequest.
// Each installs itself for its lifetime.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

// Puts an object behind a global function pointer: each class sets its pointer in the constructor
// to a static handler, which finds the object through current_. Register calls read or change
// Values and append to Log, while a sent command is copied into Commands and Result is returned.
// The destructors set the pointers to null instead of restoring earlier ones, so keep one object
// of each class alive at a time. The handlers take no lock.
class FakeRegisterFile {
public:
    struct Access {
        bool Write;
        uint32_t Address;
        uint32_t Value;
    };

    FakeRegisterFile() {
        current_ = this;
        gHwIoRead32 = &Read;
        gHwIoWrite32 = &Write;
    }
    ~FakeRegisterFile() {
        gHwIoRead32 = nullptr;
        gHwIoWrite32 = nullptr;
        current_ = nullptr;
    }
    FakeRegisterFile(const FakeRegisterFile&) = delete;
    FakeRegisterFile& operator=(const FakeRegisterFile&) = delete;

    // Reading an address that was never set yields 0 and leaves an entry for it here.
    std::map<uint32_t, uint32_t> Values;
    std::vector<Access> Log;
    // Optional: answers a read instead of Values (for registers that change).
    std::function<uint32_t(uint32_t address)> OnRead;

private:
    static NTSTATUS Read(AdapterContext*, uint32_t address, uint32_t* value) {
        FakeRegisterFile* self = current_;
        *value = self->OnRead ? self->OnRead(address) : self->Values[address];
        self->Log.push_back({false, address, *value});
        return STATUS_SUCCESS;
    }
    static NTSTATUS Write(AdapterContext*, uint32_t address, uint32_t value) {
        FakeRegisterFile* self = current_;
        // Stored even when OnRead is set, but reads then return what OnRead gives.
        self->Values[address] = value;
        self->Log.push_back({true, address, value});
        return STATUS_SUCCESS;
    }
    static inline FakeRegisterFile* current_ = nullptr;
};

class FwCommandRecorder {
public:
    struct Command {
        PortContext* Port;
        uint8_t CommandId;
        uint8_t Class;
        uint8_t ExtendedId;
        uint8_t SetQuery;
        uint8_t Option;
        std::vector<uint8_t> Payload;
    };

    FwCommandRecorder() {
        current_ = this;
        gZqCmdSendSetQueryRequest = &Send;
    }
    ~FwCommandRecorder() {
        gZqCmdSendSetQueryRequest = nullptr;
        current_ = nullptr;
    }
    FwCommandRecorder(const FwCommandRecorder&) = delete;
    FwCommandRecorder& operator=(const FwCommandRecorder&) = delete;

    std::vector<Command> Commands;
    NTSTATUS Result = STATUS_SUCCESS;
    // Optional: plays the firmware's answer before the sender returns.
    std::function<void(const Command&)> OnSend;

private:
    // The completion callback and the response buffer are ignored, so a test that needs an answer
    // plays it from OnSend.
    static NTSTATUS Send(PortContext* port, uint8_t commandId, uint8_t commandClass,
                         uint8_t extendedId, uint8_t setQuery, uint8_t option,
                         const uint8_t* payload, uint16_t payloadLength, FwCmdCallback, void*,
                         uint32_t) {
        FwCommandRecorder* self = current_;
        self->Commands.push_back({port, commandId, commandClass, extendedId, setQuery, option,
                                  std::vector<uint8_t>(payload, payload + payloadLength)});
        // The reference points into Commands, so a hook that sends again must copy what it needs
        // first.
        if (self->OnSend) self->OnSend(self->Commands.back());
        return self->Result;
    }
    static inline FwCommandRecorder* current_ = nullptr;
};
