// Test support shared by the engine's tests and engine_helper (header only):
// whether this process still has a store open, and waiting until it has let
// it go.
//
// fdb_database_destroy does not close a store at once: the handle goes only
// with the last reference to it, and its transactions hold one. The network
// task that answered a transaction's last future keeps that transaction
// until the network thread lets the task go, and fdb_transaction_destroy
// queues the transaction's own clean-up behind it whenever the network thread
// is running tasks. So the release, and with it the close of the handle's
// connections (for the last one, the copy of the log into the data file and
// the deletion of the log), may finish on the network thread after destroy
// returns, as a real client's may. A test that needs the store closed by
// this process waits for it here.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace engine_test {

// True when a descriptor of this process is open on the data file at
// `data_path` or on a file beside it whose name starts with it (its -wal and
// -shm files, also once deleted).
inline bool store_open_here(const std::string& data_path) {
    std::error_code ec;
    const std::string prefix = std::filesystem::weakly_canonical(std::filesystem::absolute(data_path), ec).string();
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return true;  // unknown: never taken for closed
    bool open = false;
    while (const dirent* entry = readdir(fds)) {
        char target[PATH_MAX];
        const ssize_t n = readlinkat(dirfd(fds), entry->d_name, target, sizeof target);
        if (n > 0 && std::string(target, n).starts_with(prefix)) {
            open = true;
            break;
        }
    }
    closedir(fds);
    return open;
}

// Waits until store_open_here(data_path) is false: true then, false when
// that did not come within `bound` (which guards against a hang only).
inline bool wait_store_closed_here(const std::string& data_path, std::chrono::steady_clock::duration bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (store_open_here(data_path)) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace engine_test
