#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>

#include <chrono>
#include <thread>

namespace {
// The threads of this process, this one included.
int ThreadsOfProcess() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 1;
    int count = 0;
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}
}  // namespace
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
#ifndef _WIN32
    // The leak check at exit stops every thread of the process, and one still
    // on its way out (a worker that a test let go of ends by itself) can bring
    // the checker down: the workers get a few seconds to be gone first.
    for (int wait = 0; wait < 500 && ThreadsOfProcess() > 1; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
#endif
    return result;
}
