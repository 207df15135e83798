#include "engine/pause_vfs.h"

#include <sqlite3.h>

#include <mutex>
#include <string_view>

#include "engine/faults.h"
#include "engine/store.h"

namespace korvel::engine {

namespace {

// The wal-index lock slots (xShmLock offsets) of the read marks. Only a
// checkpoint takes the first one exclusively, while it copies pages into the
// data file and moves the mark of what is copied. A writer takes the four
// others at once, exclusively, only to start the log over (a reader or a
// checkpoint takes them one at a time).
constexpr int kFirstReadMark = 3;
constexpr int kSecondReadMark = 4;
constexpr int kLaterReadMarks = 4;
// The slot of the write lock.
constexpr int kWriteLock = 0;
// The wal-index begins with two copies of its 48-byte header, which a writer
// writes one after the other (the second copy first), with a memory barrier
// in between; a reader takes the header only when both copies agree.
constexpr size_t kIndexHeaderBytes = 48;

enum class Role { kData, kLog, kOther };

// A file opened through the pause VFS: the default VFS's file follows it in
// the same allocation (SQLite's allocations are 8-byte aligned, and so is
// the size of this one).
struct alignas(8) PausedFile {
    sqlite3_file base;
    Role role;
    // The data file's connection holds the write lock.
    bool writing;
    // The first page of the wal-index, once mapped.
    const volatile unsigned char* index;
    sqlite3_file* real;
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

PausedFile& paused(sqlite3_file* f) { return *reinterpret_cast<PausedFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return paused(f).real; }
Role role(sqlite3_file* f) { return paused(f).role; }

int file_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int file_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xRead(real(f), out, n, at);
}
int file_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
    // In WAL mode only a checkpoint writes into the data file.
    if (role(f) == Role::kData) pause_if_armed(PauseStep::kCheckpoint);
    return real(f)->pMethods->xWrite(real(f), data, n, at);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (role(f) == Role::kLog) pause_if_armed(PauseStep::kLogCut);
    return real(f)->pMethods->xTruncate(real(f), size);
}
int file_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int file_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int file_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int file_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int file_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int file_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int file_shm_map(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
    const int rc = real(f)->pMethods->xShmMap(real(f), page, page_size, extend, out);
    if (rc == SQLITE_OK && page == 0 && *out != nullptr) {
        paused(f).index = static_cast<const volatile unsigned char*>(*out);
    }
    return rc;
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    if (offset == kFirstReadMark && n == 1 && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) {
        pause_if_armed(PauseStep::kCheckpointEnd);
    }
    const int rc = real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    if (rc == SQLITE_OK && offset == kWriteLock && n == 1) {
        paused(f).writing = (flags & SQLITE_SHM_LOCK) != 0;
    }
    if (rc == SQLITE_OK && offset == kSecondReadMark && n == kLaterReadMarks &&
        flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE)) {
        pause_if_armed(PauseStep::kLogRestart);
    }
    return rc;
}
void file_shm_barrier(sqlite3_file* f) {
    const PausedFile& p = paused(f);
    if (p.writing && p.index != nullptr) {
        bool copies_differ = false;
        for (size_t i = 0; i < kIndexHeaderBytes; ++i) {
            if (p.index[i] != p.index[kIndexHeaderBytes + i]) copies_differ = true;
        }
        if (copies_differ) pause_if_armed(PauseStep::kIndexHeader);
    }
    real(f)->pMethods->xShmBarrier(real(f));
}
int file_shm_unmap(sqlite3_file* f, int delete_flag) { return real(f)->pMethods->xShmUnmap(real(f), delete_flag); }
// Without memory mapping in the default VFS's file, no page is ever mapped.
int file_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    if (real(f)->pMethods->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    return real(f)->pMethods->iVersion < 3 ? SQLITE_OK : real(f)->pMethods->xUnfetch(real(f), at, p);
}

const sqlite3_io_methods kMethods = {
    .iVersion = 3,
    .xClose = file_close,
    .xRead = file_read,
    .xWrite = file_write,
    .xTruncate = file_truncate,
    .xSync = file_sync,
    .xFileSize = file_size,
    .xLock = file_lock,
    .xUnlock = file_unlock,
    .xCheckReservedLock = file_check_reserved,
    .xFileControl = file_control,
    .xSectorSize = file_sector_size,
    .xDeviceCharacteristics = file_device,
    .xShmMap = file_shm_map,
    .xShmLock = file_shm_lock,
    .xShmBarrier = file_shm_barrier,
    .xShmUnmap = file_shm_unmap,
    .xFetch = file_fetch,
    .xUnfetch = file_unfetch,
};

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* paused = reinterpret_cast<PausedFile*>(file);
    paused->role = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? Role::kData
                   : (flags & SQLITE_OPEN_WAL) != 0   ? Role::kLog
                                                      : Role::kOther;
    paused->writing = false;
    paused->index = nullptr;
    paused->real = reinterpret_cast<sqlite3_file*>(paused + 1);
    const int rc = g_real->xOpen(g_real, name, paused->real, flags, out_flags);
    // SQLite closes a file whose methods are set even when the open failed.
    paused->base.pMethods = paused->real->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    // Only the last close deletes the -wal file.
    constexpr std::string_view kLogSuffix = "-wal";
    const std::string_view path(name);
    if (path.size() >= kLogSuffix.size() && path.substr(path.size() - kLogSuffix.size()) == kLogSuffix) {
        pause_if_armed(PauseStep::kLastClose);
    }
    return g_real->xDelete(g_real, name, sync_dir);
}

}  // namespace

const char* pause_vfs_name() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        // The VFS connections use otherwise: its sleeps end at the WaitBound.
        const char* bounded = bounded_vfs_name();
        sqlite3_vfs* found = sqlite3_vfs_find(bounded);
        // The default VFS's methods take the VFS they were found through
        // only to read what the copy keeps (its app data, path length), so
        // every method but those two is the default's own.
        if (found == nullptr || found->iVersion < 1) return;
        g_real = found;
        g_vfs = *found;
        g_vfs.pNext = nullptr;
        g_vfs.zName = "korvel-pause";
        g_vfs.szOsFile = static_cast<int>(sizeof(PausedFile)) + found->szOsFile;
        g_vfs.xOpen = vfs_open;
        g_vfs.xDelete = vfs_delete;
        if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) g_real = nullptr;
    });
    return g_real != nullptr ? g_vfs.zName : nullptr;
}

}  // namespace korvel::engine
