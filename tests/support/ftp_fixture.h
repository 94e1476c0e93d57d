// What the FTP client tests share: the socket layer started, a counting
// allocator behind the module's general allocation, the anonymous login
// script, and a count of the sockets the module closes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "frame/allocation.h"
#include "net/socket_client.h"
#include "net/winsock_binding.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/receive_hook.h"

namespace quillo::test {

class CountingAllocator : public IZebAllocator {
public:
    StatusCode ZEB_CALL QueryInterface(const ZebId*, void** out) override {
        *out = nullptr;
        return ErrNoInterface;
    }
    std::uint32_t ZEB_CALL AddRef() override { return 1; }
    std::uint32_t ZEB_CALL Release() override { return 1; }
    void* ZEB_CALL Allocate(std::uint32_t size) override {
        ++outstanding;
        return std::malloc(size ? size : 1);
    }
    StatusCode ZEB_CALL Free(void* block) override {
        if (block) --outstanding;
        std::free(block);
        return StatusOk;
    }
    std::atomic<int> outstanding{0};
};

// Every closesocket the module makes, counted on the way to the real one.
inline std::atomic<int> moduleCloses{0};
inline winsock::CloseSocketFn realCloseSocket = nullptr;
inline int ZEB_CALL CountingCloseSocket(winsock::SocketHandle s) {
    moduleCloses.fetch_add(1);
    return realCloseSocket(s);
}

// Fifty consecutive ports held by listeners of the module's own socket
// client, so that a client that starts at First() finds every one in use.
// Ask for ports below the ephemeral ranges (Linux from 32768, Windows from
// 49152): there the outgoing connections of a busy machine leave their
// ports in TIME_WAIT for a minute, a listener (wine's too) cannot take a port
// that a connection without SO_REUSEADDR left so, and fifty free ones in a
// row are then rarely found.
class HeldPorts {
public:
    explicit HeldPorts(std::uint32_t from) {
        for (std::uint32_t candidate = from; candidate < from + 20000 && count_ < Count; candidate += Count) {
            Release();
            first_ = candidate;
            while (count_ < Count && holders_[count_].Listen(static_cast<std::int32_t>(candidate + count_)) == 0)
                ++count_;
        }
    }
    ~HeldPorts() { Release(); }
    HeldPorts(const HeldPorts&) = delete;
    HeldPorts& operator=(const HeldPorts&) = delete;
    bool Held() const { return count_ == Count; }
    std::uint32_t First() const { return first_; }
    static constexpr std::uint32_t Count = 50;

private:
    void Release() {
        for (C_WSClient& holder : holders_) holder.Close();
        count_ = 0;
    }
    C_WSClient holders_[Count];
    std::uint32_t count_ = 0;
    std::uint32_t first_ = 0;
};

class FtpFixture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StatusOk, StartSocketLayer());
        realCloseSocket = winsockTable.closesocket;
        winsockTable.closesocket = CountingCloseSocket;
        moduleCloses.store(0);
        receives_.emplace();
        previousAllocator_ = moduleAllocator.exchange(&allocator_);
    }
    void TearDown() override {
        moduleAllocator.store(previousAllocator_);
        winsockTable.closesocket = realCloseSocket;
        receives_.reset();
        StopSocketLayer();
        EXPECT_EQ(0, allocator_.outstanding.load()) << "blocks left allocated";
    }

    // The server's side of an anonymous login.
    static FtpPeer& ScriptLogin(FtpPeer& peer) { return ScriptAnonymousLogin(peer); }
    static std::string LoginBytes() { return "USER anonymous\r\nPASS Plainsong@\r\n"; }
    // "PORT 127,0,0,1,p1,p2\r\n" for a port.
    static std::string PortLine(std::uint32_t port) {
        return "PORT 127,0,0,1," + std::to_string((port >> 8) & 0xFF) + "," + std::to_string(port & 0xFF) + "\r\n";
    }

    CountingAllocator allocator_;

private:
    IZebAllocator* previousAllocator_ = nullptr;
    std::optional<CountedReceives> receives_;
};

}  // namespace quillo::test
