// Tests only: a VFS that forwards every call to the one connections use
// otherwise (SQLite's default one, but for its sleep) and holds the process (pause_if_armed) where SQLite itself reaches an armed
// pause_at step: the write-ahead log starting over, the -wal file being cut
// back, a writer between its two copies of the log's index header, a
// checkpoint's first write into the data file and its end, and the deletion
// of the -wal file by the last close. Connections use it only while such a
// step is armed (pause_armed_inside_sqlite()).
#pragma once

namespace korvel::engine {

// The name of the pause VFS, registered (not as the default) on the first
// call; null when SQLite has no default VFS to forward to.
const char* pause_vfs_name();

}  // namespace korvel::engine
