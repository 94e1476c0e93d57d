// A deadline for a test that may deadlock in the module: when the test makes
// no progress in time, the watchdog says where it stood and ends the test
// binary with a failure. A thread stuck in a lock cannot be freed from
// outside, so ending the process is the only way to report it within
// seconds instead of hanging the whole run until ctest's limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace quillo::testing {

class Watchdog {
public:
    explicit Watchdog(int seconds) : seconds_(seconds) {
        Rearm("starting");
        thread_ = std::thread([this] { Watch(); });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // A new deadline from now, and what the test is about to do.
    void Rearm(const std::string& where) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            where_ = where;
            deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
        }
        changed_.notify_all();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stopped_) {
            if (std::chrono::steady_clock::now() >= deadline_) {
                std::fprintf(stderr, "\nFAILED: hung for %d s at: %s; ending the test binary\n", seconds_,
                             where_.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
            changed_.wait_until(hold, deadline_);
        }
    }

    const int seconds_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point deadline_;
    std::string where_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace quillo::testing
