// System threads: create, reference, close the handle, wait for the end.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "os/kernel/dispatcher.h"
#include "os/status.h"

namespace os {

struct ThreadObject;
using ThreadStart = void (*)(void* context);

NTSTATUS CreateSystemThread(void** handle, ThreadStart start, void* context);
NTSTATUS ReferenceThreadByHandle(void* handle, ThreadObject** object);
void CloseHandle(void* handle);
void DereferenceThread(ThreadObject* object);
// Waits for the thread's end; timeout as for WaitForSingleObject.
NTSTATUS WaitForThread(ThreadObject* object, const int64_t* timeout);

ThreadObject* CurrentThread();  // null on threads the stand-in did not create
void SetThreadPriority(ThreadObject* thread, int priority);
int ThreadPriority(const ThreadObject* thread);
uint64_t CurrentThreadId();

// The system thread is inside a wait that nothing has ended yet: it needs a
// set, a notify or the clock to go on (for tests that let a driver settle
// before they move the clock).
bool ThreadIsWaiting(const ThreadObject* thread);
// The calling system thread's count of such waits (null on other threads),
// kept by the dispatcher.
std::atomic<int>* CurrentThreadWaits();

// Number of system threads whose start routine has not returned yet.
size_t LiveSystemThreadCount();
// Makes the nth thread creation from now fail (1 = the next); 0 clears.
void InjectThreadCreateFailure(int nth);

// Runs body on a host thread of its own: one that ran an earlier body and is
// idle, else a new one. The stand-in's system threads and interrupt threads
// come and go with every open; a new host thread costs more (stacks, the
// sanitizers' shadow, address-space changes every processor must see) than
// most of what they do. A thread taken again starts with none of its last
// body's identity: a new thread id and lock owner number, at PASSIVE_LEVEL.
void RunOnHostThread(std::function<void()> body);
// Host threads parked for their next body (for tests).
size_t IdleHostThreadCount();

}  // namespace os
