// Every recv the module begins, counted before it goes to the real one: a
// test sees that a client has gone back into a receive (and waits there,
// or finds the bytes it came for) without guessing how long that takes.
#pragma once

#include <atomic>
#include <functional>

#include "net/winsock_binding.h"

namespace quillo::test {

inline std::atomic<int> moduleReceives{0};
// Runs at the start of every recv, on the module's thread; set it before
// the client runs and clear it after.
inline std::function<void()> beforeReceive;
inline winsock::RecvFn realRecv = nullptr;
inline int ZEB_CALL CountingRecv(winsock::SocketHandle s, char* buffer, int length, int flags) {
    moduleReceives.fetch_add(1);
    if (beforeReceive) beforeReceive();
    return realRecv(s, buffer, length, flags);
}

// Counts while it lives; after the socket layer has started.
class CountedReceives {
public:
    CountedReceives() {
        realRecv = winsockTable.recv;
        winsockTable.recv = CountingRecv;
    }
    ~CountedReceives() { winsockTable.recv = realRecv; }
    CountedReceives(const CountedReceives&) = delete;
    CountedReceives& operator=(const CountedReceives&) = delete;
};

}  // namespace quillo::test
