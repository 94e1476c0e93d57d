// A scripted peer on loopback for exact-byte protocol tests: a thread that
// listens on 127.0.0.1 and runs a script of steps (accept, expect or read
// bytes, send, pause, close), recording every byte it reads. Plain sockets
// of the test process's own (BSD natively, Winsock 2 on win32), so the same
// tests run in both builds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillo::test {

using PeerSocket = std::intptr_t;
constexpr PeerSocket NoPeerSocket = -1;

// Socket helpers of the test side, the same in both builds.
namespace peer {
void StartSockets();  // once per process (WSAStartup on win32)
PeerSocket ListenOnLoopback(int backlog, int* port);
PeerSocket ConnectToLoopback(int port);
// The next connection to the listener, waiting at most a few seconds.
PeerSocket AcceptOn(PeerSocket listener);
void CloseSocket(PeerSocket socket);
// One recv/send; the result as the system gives it.
int ReceiveSome(PeerSocket socket, char* buffer, int capacity);
int SendSome(PeerSocket socket, const char* data, int length);
// The last failed receive of this thread ended by its time-out, not by the
// other side's reset.
bool ReceiveTimedOut();
// Makes a second connection to a listener wait for ever: one that never
// accepts and whose queue is full, so that a SYN to it is not answered.
// The sockets stay open until the object goes.
class UnansweringPort {
public:
    UnansweringPort();
    ~UnansweringPort();
    int Port() const { return port_; }
    bool Ready() const { return ready_; }

private:
    PeerSocket listener_ = NoPeerSocket;
    std::vector<PeerSocket> fillers_;
    int port_ = 0;
    bool ready_ = false;
};
}  // namespace peer

// The bound on a wait for an event that must come: only a broken module
// makes a test wait this long, so it guards against a hang and times
// nothing.
constexpr int EventBoundMs = 30000;
// Polls until done() holds; false when it still did not after boundMs.
bool WaitUntil(const std::function<bool()>& done, int boundMs = EventBoundMs);

class ScriptedPeer {
public:
    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int Port() const { return port_; }

    // Script steps, added before Start, run in order on the peer's thread.
    ScriptedPeer& Accept();
    ScriptedPeer& Send(const std::string& bytes);
    // Reads exactly as many bytes as given and notes a mismatch.
    ScriptedPeer& Expect(const std::string& bytes);
    ScriptedPeer& ReadBytes(std::size_t count);
    ScriptedPeer& ReadLine();   // through the next line feed
    ScriptedPeer& ReadToEnd();  // until the other side closes
    ScriptedPeer& Pause(int milliseconds);
    ScriptedPeer& Close();      // the current connection
    // Connects out, to a port known only while the script runs (an active
    // FTP data connection); the connection becomes the current one.
    ScriptedPeer& ConnectTo(std::function<int()> port);
    // Any other step, on the current connection.
    ScriptedPeer& Run(std::function<void(PeerSocket)> step);

    void Start();
    // Waits for the script's end (or the deadline); false when it did not
    // end in time or a step failed.
    bool Finish(int timeoutMs = 10000);

    std::string Received() const;
    std::vector<std::string> Failures() const;
    // Steps done so far; a test may wait until the peer reaches a point.
    int StepsDone() const { return stepsDone_.load(); }

private:
    using Step = std::function<bool()>;
    void Add(Step step) { steps_.push_back(std::move(step)); }
    void Fail(const std::string& what);
    void Record(const char* data, std::size_t length);
    bool ReadOne(char* byte);
    void RunScript();

    PeerSocket listener_ = NoPeerSocket;
    PeerSocket connection_ = NoPeerSocket;
    int port_ = 0;
    std::vector<Step> steps_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> stepsDone_{0};
    mutable std::mutex mutex_;
    std::string received_;
    std::vector<std::string> failures_;
};

}  // namespace quillo::test
