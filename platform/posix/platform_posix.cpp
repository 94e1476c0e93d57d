// POSIX half of the platform layer.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/thread_registry.h"

namespace quillo::platform {


static_assert(sizeof(pthread_t) <= sizeof(ThreadHandle), "a pthread_t fits a handle");
static_assert(sizeof(pthread_mutex_t) <= sizeof(RecursiveLock::storage), "a mutex fits the lock");

namespace {
// Thread ids. A thread the module did not start goes by its kernel id,
// which is below 2^22 (the most the kernel hands out). A thread started here
// is given a number from above that before it runs, so that the starter need
// not wait for it to learn its id; when the count comes round, numbers still
// held by running module threads are passed over.
constexpr std::uint32_t FirstStartedThreadId = 1u << 22;
std::atomic<std::uint32_t> lastThreadId{FirstStartedThreadId};
thread_local std::uint32_t ownThreadId = 0;

std::uint32_t NewThreadId() {
    for (;;) {
        const std::uint32_t id = lastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
        if (id >= FirstStartedThreadId && !ModuleThreadIdInUse(id)) return id;
    }
}

std::uint32_t OwnThreadId() {
    if (ownThreadId == 0) ownThreadId = static_cast<std::uint32_t>(syscall(SYS_gettid));
    return ownThreadId;
}

// pthreads want a different signature: the start block carries the
// procedure over and is freed by the new thread.
struct StartBlock {
    ThreadProc proc;
    void* argument;
    std::uint32_t id;
};

void* Trampoline(void* raw) {
    StartBlock block = *static_cast<StartBlock*>(raw);
    free(raw);
    ownThreadId = block.id;
    block.proc(block.argument);
    return nullptr;
}

pthread_mutex_t* MutexOf(RecursiveLock* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

std::atomic<std::int32_t> runningThreads{0};
pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

bool StartModuleThread(ThreadProc loop, void* argument, std::uint32_t* threadId) {
    if (!ReserveModuleThread()) return false;
    auto* block = static_cast<StartBlock*>(malloc(sizeof(StartBlock)));
    if (!block) {
        CancelModuleThread();
        return false;
    }
    *block = StartBlock{loop, argument, NewThreadId()};
    const std::uint32_t id = block->id;
    pthread_t thread;
    runningThreads.fetch_add(1);
    if (pthread_create(&thread, nullptr, Trampoline, block) != 0) {
        runningThreads.fetch_sub(1);
        free(block);
        CancelModuleThread();
        return false;
    }
    *threadId = id;
    return true;
}

// The library is linked with -z nodelete, so the few instructions that
// follow the count's last change stay mapped whatever the host unloads.
void EndThread(std::uint32_t) {
    ForgetModuleThread(OwnThreadId());
    runningThreads.fetch_sub(1, std::memory_order_release);
}
std::int32_t RunningThreads() { return runningThreads.load(std::memory_order_acquire); }

ThreadHandle HoldOwnThread() {
    pthread_t self = pthread_self();
    ThreadHandle h = nullptr;
    memcpy(&h, &self, sizeof self);
    return h;
}

void JoinThread(ThreadHandle handle) {
    pthread_t thread;
    memcpy(&thread, &handle, sizeof thread);
    pthread_join(thread, nullptr);
}

void ReleaseOwnThread(ThreadHandle handle) {
    pthread_t thread;
    memcpy(&thread, &handle, sizeof thread);
    pthread_detach(thread);
}

static_assert(sizeof(pthread_cond_t) <= sizeof(WakeSignal::storage), "a condition fits the wake signal");

namespace {
pthread_cond_t* ConditionOf(WakeSignal* signal) { return reinterpret_cast<pthread_cond_t*>(signal->storage); }
}  // namespace

// Timed against the monotonic clock: a change of the wall clock neither
// ends an idle wait early nor stretches it.
void InitWake(WakeSignal* signal) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(ConditionOf(signal), &attributes);
    pthread_condattr_destroy(&attributes);
}
void DestroyWake(WakeSignal* signal) { pthread_cond_destroy(ConditionOf(signal)); }

void WaitWake(WakeSignal* signal, std::uint32_t milliseconds) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(ConditionOf(signal), &stateLock, &until);
}

void Wake(WakeSignal* signal) { pthread_cond_signal(ConditionOf(signal)); }

std::uint32_t CurrentThreadId() { return OwnThreadId(); }

bool ShutdownWakesBlockedCalls() { return true; }

void EnterStateLock() { pthread_mutex_lock(&stateLock); }
void LeaveStateLock() { pthread_mutex_unlock(&stateLock); }

void InitLock(RecursiveLock* lock) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(MutexOf(lock), &attributes);
    pthread_mutexattr_destroy(&attributes);
}
void DestroyLock(RecursiveLock* lock) { pthread_mutex_destroy(MutexOf(lock)); }
void EnterLock(RecursiveLock* lock) { pthread_mutex_lock(MutexOf(lock)); }
void LeaveLock(RecursiveLock* lock) { pthread_mutex_unlock(MutexOf(lock)); }

void SleepMs(std::uint32_t milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void YieldThread() { sched_yield(); }

std::uint64_t MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

LibraryHandle LoadLibraryNamed(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* FindSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }
void FreeLibraryHandle(LibraryHandle library) {
    if (library) dlclose(library);
}

namespace {
// The file this module was loaded from, made absolute while the working
// directory is still the one it was loaded from: the loader keeps the name
// as it was given, which may be relative ("./host").
char modulePath[PATH_MAX];

__attribute__((constructor)) void RememberModulePath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ModuleDirectory), &info) == 0 || !info.dli_fname) return;
    if (!realpath(info.dli_fname, modulePath)) modulePath[0] = 0;
}
}  // namespace

bool ModuleDirectory(char* out, std::size_t capacity) {
    if (capacity == 0) return false;
    out[0] = 0;
    const char* slash = strrchr(modulePath, '/');
    if (!slash) return true;
    std::size_t length = static_cast<std::size_t>(slash - modulePath) + 1;
    if (length + 1 > capacity) return false;
    memcpy(out, modulePath, length);
    out[length] = 0;
    return true;
}

int FormatLine(char* out, std::size_t capacity, const char* format, ...) {
    if (capacity == 0) return -1;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, capacity, format, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) >= capacity) {
        out[0] = 0;
        return -1;
    }
    return n;
}

}  // namespace quillo::platform
