#pragma once
// A VFS over another one that gathers the frames a transaction appends to its write-ahead log and
// writes them with one call instead of two per page (a frame's header, then its page).
//
// The frames a connection appends stay in a buffer of its log file until the commit frame (the frame
// whose header carries the database size) has been appended: that write hands the whole buffer to the
// file underneath and reports its error, so a commit whose frames could not be written fails, and no
// other connection is told of a frame (the log index's header is published after the commit's writes)
// before it is in the file. The buffer is also written out before anything that could see the file
// without it: a read, a sync, a truncation, the file's size, a file control, any write that does not
// follow the buffer, a lock of the log index (SQLite's locks between connections), its barrier, and
// closing the file. A write that fails there is reported by every later write, read and sync of the
// log file until the connection gives up its write lock (the transaction is then over, and frames past
// the last commit are never read). Files other than the log pass straight through.

struct sqlite3_vfs;

namespace norva::sqlite {

// Makes the log-gathering VFS over the process's default VFS the default one, once for the process
// (later calls do nothing). Connections opened afterwards without a VFS name use it.
void RegisterWalVfs();

// A log-gathering VFS over under, registered as name but not made the default (for tests that put a
// VFS of their own underneath). Returns the registered name.
const char* RegisterWalVfsOver(sqlite3_vfs* under, const char* name);

}  // namespace norva::sqlite
