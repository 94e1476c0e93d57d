// A caller of a transfer: a stream and a status object that write into one
// log, so that a test sees the order of the calls across both, with knobs
// for the stream's behaviour and hooks that run inside the calls (on the
// worker thread). Also the request bytes the HTTP client sends for a GET.
#pragma once

#include <chrono>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/reference_host.h"
#include "tests/support/scripted_peer.h"

namespace quillo::testing {

class TransferCaller {
public:
    class Stream final : public host::MemoryStream {
    public:
        explicit Stream(TransferCaller& caller) : caller_(caller) {}
        std::uint32_t ZEB_CALL AddRef() override { return StreamBase::AddRef(); }
        std::uint32_t ZEB_CALL Release() override { return StreamBase::Release(); }
        StatusCode ZEB_CALL Prepare(std::int32_t a, std::int32_t b) override {
            caller_.Log("Prepare(" + std::to_string(a) + "," + std::to_string(b) + ")");
            if (caller_.onPrepare) caller_.onPrepare();
            return caller_.prepareStatus;
        }
        StatusCode ZEB_CALL Write(const void* data, std::uint32_t length, std::uint32_t* taken) override {
            caller_.Log("Write(" + std::to_string(length) + ")");
            *taken = 0;
            if (caller_.onWrite) caller_.onWrite();
            if (caller_.writeFailure != StatusOk) return caller_.writeFailure;
            if (caller_.takeNothingTimes > 0) {
                --caller_.takeNothingTimes;
                return StatusOk;
            }
            return MemoryStream::Write(data, length, taken);
        }
        StatusCode ZEB_CALL EndOfData() override {
            caller_.Log("EndOfData");
            return StatusOk;
        }
        StatusCode ZEB_CALL Close(StatusCode status) override {
            // Before the log: a test that waits for Close may read what the
            // hook wrote.
            if (caller_.onClose) caller_.onClose();
            caller_.Log("Close(" + host::StatusText(status) + ")");
            return StatusOk;
        }

    private:
        TransferCaller& caller_;
    };

    class Notify final : public IZebTransferNotify, public host::Counted {
    public:
        explicit Notify(TransferCaller& caller) : caller_(caller) {}
        StatusCode ZEB_CALL QueryInterface(const ZebId*, void** out) override {
            *out = nullptr;
            return ErrNoInterface;
        }
        std::uint32_t ZEB_CALL AddRef() override { return Up(); }
        std::uint32_t ZEB_CALL Release() override { return Down(); }
        StatusCode ZEB_CALL DataStarted(std::int32_t zero, IZebDataStream*) override {
            caller_.Log("DataStarted(" + std::to_string(zero) + ")");
            return StatusOk;
        }
        StatusCode ZEB_CALL Completed(StatusCode status, IZebDataStream*) override {
            caller_.Log("Completed(" + host::StatusText(status) + ")");
            if (caller_.onCompleted) caller_.onCompleted();
            return StatusOk;
        }
        StatusCode ZEB_CALL Progress(StatusCode status, IZebDataStream*, std::int32_t zero,
                                     std::int32_t expectedLength, std::uint32_t bytesSoFar,
                                     std::uint32_t blockLength) override {
            caller_.Log("Progress(" + host::StatusText(status) + "," + std::to_string(zero) + "," +
                        std::to_string(expectedLength) + "," + std::to_string(bytesSoFar) + "," +
                        std::to_string(blockLength) + ")");
            if (caller_.onProgress) caller_.onProgress();
            return caller_.progressResult;
        }

    private:
        TransferCaller& caller_;
    };

    // Behaviour, set before the transfer starts.
    StatusCode prepareStatus = StatusOk;
    std::atomic<int> takeNothingTimes{0};  // the next N writes take nothing and succeed
    StatusCode writeFailure = StatusOk;    // nonzero: every write takes nothing and returns it
    StatusCode progressResult = StatusOk;
    std::function<void()> onPrepare, onWrite, onProgress, onCompleted, onClose;

    Stream stream{*this};
    Notify notify{*this};
    host::CallLog log;

    // A worker may still be inside the last call, or before its release,
    // when a test has seen what it waited for.
    ~TransferCaller() { LetGo(); }

    void Log(const std::string& call) { log.Add(call); }
    std::vector<std::string> Calls() const { return log.texts(); }
    std::vector<std::uint32_t> Threads() const {
        std::vector<std::uint32_t> threads;
        for (const host::CallRecord& record : log.records()) threads.push_back(record.threadId);
        return threads;
    }
    // The stream's Close is the last call a transfer makes.
    bool WaitForClose(int timeoutMs = 20000) const { return log.WaitFor("Close(", timeoutMs); }
    // Both objects back to the one reference their maker holds. The releases
    // follow the last call on the worker, so a moment may pass.
    bool LetGo(int timeoutMs = 5000) const {
        for (int waited = 0; waited < timeoutMs; waited += 2) {
            if (stream.referenceCount() == 1 && notify.referenceCount() == 1) return true;
            host::SleepMilliseconds(2);
        }
        return false;
    }
};

inline std::string Ok(StatusCode status = StatusOk) { return host::StatusText(status); }

// The request a GET of path on 127.0.0.1:port sends with no caller headers.
inline std::string GetRequest(const std::string& path, int port) {
    return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nReferer: http://127.0.0.1/\r\n"
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n\r\n";
}

// The calls a caller's objects receive for a GET of "abc" that goes well.
inline const std::vector<std::string> ServedAbc = {
    "Prepare(2,0)", "DataStarted(0)", "Write(3)", "Progress(0x00000000,0,0,3,3)",
    "EndOfData",    "Completed(0x00000000)", "Close(0x00000000)"};

// A peer that answers one GET of path with "abc" and closes.
inline void ServeAbc(test::ScriptedPeer& peer, const std::string& path) {
    peer.Accept().Expect(GetRequest(path, peer.Port())).Send("HTTP/1.0 200 OK\r\n\r\nabc").Close();
    peer.Start();
}

// Runs step until done() holds or the time is up; the result is done()'s
// last answer.
inline bool PollUntil(const std::function<bool()>& done, const std::function<void()>& step, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        step();
    }
}

inline void Nap() { host::SleepMilliseconds(1); }

inline std::string LoopbackUrl(const char* scheme, int port, const std::string& path) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

// A loopback port nothing listens on.
inline int ClosedPort() {
    test::peer::StartSockets();
    int port = 0;
    test::PeerSocket listener = test::peer::ListenOnLoopback(1, &port);
    test::peer::CloseSocket(listener);
    return port;
}

}  // namespace quillo::testing
