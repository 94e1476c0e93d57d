// A scripted FTP server on loopback for exact-byte tests of the FTP client:
// a thread that accepts the control connection, reads and checks the
// client's command lines, sends replies, and opens the active data
// connection to the port the client announced with PORT, from 127.0.0.1 or
// from another loopback address, or takes the passive one on the port its
// 227 reply named. It records every byte it reads on either
// connection. Plain sockets of the test process's own (BSD natively,
// Winsock 2 on win32), so the same tests run in both builds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillo::test {

class FtpPeer {
public:
    FtpPeer();
    ~FtpPeer();
    FtpPeer(const FtpPeer&) = delete;
    FtpPeer& operator=(const FtpPeer&) = delete;

    int Port() const { return port_; }

    // Script steps, added before Start, run in order on the peer's thread.
    FtpPeer& Accept();
    FtpPeer& Send(const std::string& bytes);
    // A reply the client may have gone before (one it never reads).
    FtpPeer& SendUnread(const std::string& bytes);
    // Reads one line (through its line feed) and notes a mismatch.
    FtpPeer& Expect(const std::string& line);
    // Reads a PORT line naming 127.0.0.1 and keeps its port for ConnectData.
    FtpPeer& ExpectPort();
    // Reads (and records) the control connection until the client closes it.
    FtpPeer& ReadToEnd();
    FtpPeer& Close();
    // Connects to the port of the last PORT line read, from the given
    // loopback address.
    FtpPeer& ConnectData(const char* from = "127.0.0.1");
    // Reads "PASV\r\n", listens on 127.0.0.1 and answers 227 naming the
    // given address (its four numbers) with the listener's port.
    FtpPeer& ExpectPasv(const std::string& namedAddress = "127,0,0,1");
    // Takes the client's connection to the port of the last 227.
    FtpPeer& AcceptData();
    FtpPeer& SendData(const std::string& bytes);
    FtpPeer& CloseData();
    // Ends the data connection with a reset, so that the client's receive
    // fails instead of seeing an end.
    FtpPeer& ResetData();
    // Reads the data connection until the client closes it.
    FtpPeer& ReadDataToEnd();
    // The client must close the data connection without a byte.
    FtpPeer& ExpectDataClosed();
    // The client ends the data connection without reading it: an orderly
    // close or a reset, nothing else.
    FtpPeer& ExpectDataEnded();
    // Sends bytes on the control connection again and again, a pause
    // between, until the client goes (a send fails); a client still there
    // after a peer wait is a failure.
    FtpPeer& SendEndlessly(const std::string& bytes, int pauseMs);
    // Sends a block on the data connection again and again until the client
    // goes or a peer wait passes; DataSent() counts the bytes.
    FtpPeer& SendDataEndlessly(std::size_t blockSize);
    FtpPeer& Pause(int milliseconds);
    FtpPeer& Run(std::function<void()> step);

    void Start();
    // Waits for the script's end; false when a step failed.
    bool Finish();

    std::string Control() const;  // every byte read on the control connection
    std::string Data() const;     // every byte read on data connections
    int AnnouncedPort() const { return announcedPort_.load(); }
    std::uint64_t DataSent() const { return dataSent_.load(); }
    // A connection waits on the listener, not yet accepted. Before Start.
    bool ConnectionWaiting() const;
    std::vector<std::string> Failures() const;
    int StepsDone() const { return stepsDone_.load(); }

    // The machine accepts connections from 127.0.0.2 (any 127/8 address is
    // local on Linux, and wine passes it through).
    static bool SecondLoopbackUsable();

private:
    using Step = std::function<bool()>;
    FtpPeer& Add(Step step);
    void Fail(const std::string& what);
    void ReadLine(std::intptr_t socket, std::string* line, std::string* record);
    void RunScript();

    std::intptr_t listener_ = -1;
    std::intptr_t control_ = -1;
    std::intptr_t data_ = -1;
    std::intptr_t passive_ = -1;
    int port_ = 0;
    std::atomic<int> announcedPort_{0};
    std::atomic<std::uint64_t> dataSent_{0};
    std::vector<Step> steps_;
    std::thread thread_;
    std::atomic<int> stepsDone_{0};
    mutable std::mutex mutex_;
    std::string control_bytes_;
    std::string data_bytes_;
    std::vector<std::string> failures_;
};

// The server's side of an anonymous login with the default password.
inline FtpPeer& ScriptAnonymousLogin(FtpPeer& peer) {
    return peer.Accept()
        .Send("220 ready\r\n")
        .Expect("USER anonymous\r\n")
        .Send("331 send password\r\n")
        .Expect("PASS Plainsong@\r\n")
        .Send("230 logged in\r\n");
}

// The server's side of a download up to the data connection.
inline FtpPeer& ScriptRetrieve(FtpPeer& peer, const std::string& command) {
    return peer.Expect("TYPE I\r\n")
        .Send("200 binary\r\n")
        .ExpectPort()
        .Send("200 port ok\r\n")
        .Expect(command)
        .Send("150 opening data connection\r\n")
        .ConnectData();
}

// The same over a passive data connection.
inline FtpPeer& ScriptPassiveRetrieve(FtpPeer& peer, const std::string& command) {
    return peer.Expect("TYPE I\r\n")
        .Send("200 binary\r\n")
        .ExpectPasv()
        .Expect(command)
        .Send("150 opening data connection\r\n")
        .AcceptData();
}

}  // namespace quillo::test
