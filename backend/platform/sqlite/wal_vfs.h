#pragma once
// A VFS over another one that gathers the frames a transaction appends to its write-ahead log and
// writes them with one call instead of two per page (a frame's header, then its page).
//
// The frames a connection appends stay in a buffer of its log file until the commit frame (the frame
// whose header carries the database size) has been appended: that write hands the whole buffer to the
// file underneath and reports its error, so a commit whose frames could not be written fails, and no
// other connection is told of a frame (the log index's header is published after the commit's writes)
// before it is in the file. A write that fails there is reported by every later write, read and sync
// of the log file until the connection gives up its write lock (the transaction is then over, and
// frames past the last commit are never read).
//
// The buffer is also written out before anything that could see the file without it: a read, a sync,
// a truncation, the file's size, a file control, any write that does not follow the buffer, a lock of
// the log index (SQLite's locks between connections), its barrier, and closing the file. SQLite cannot
// be told of a failure there (a barrier answers nothing, a lock is taken or given up whatever its
// answer, and SQLite drops the error of some of the others), so a write that fails there fails the
// connection for good: every later call of its database file and log that can answer an error answers
// that one (giving up a lock and closing still do their work), its commit fails, and the connection is
// discarded. The log index's header that the connection publishes from then on (over frames that may
// not be in the file) is left unequal to its second copy, so that no connection uses it: the next one
// to read the index rebuilds it from the log file, keeping the commits whose frames are there.
//
// The commit frame is told from the writes SQLite makes of it (its 24-byte header, then its page, in
// two calls), so the VFS is registered only for the SQLite version checked to write its frames so.
// Files other than the log pass straight through.

#include <string_view>

struct sqlite3_vfs;

namespace norva::logging {
class Logger;
}  // namespace norva::logging

namespace norva::sqlite {

// The SQLite version whose writes of a log frame the VFS relies on to find a commit's last frame.
inline constexpr std::string_view kWalVfsSQLiteVersion = "3.54.1";

// Makes the log-gathering VFS over the process's default VFS the default one, once for the process
// (later calls do nothing), when the SQLite library linked in is of kWalVfsSQLiteVersion. Under any
// other version it registers nothing and logs why on the process logger: connections open with
// SQLite's own default VFS. Connections opened afterwards without a VFS name use the default one.
void RegisterWalVfs();

// The same decision for the library version given, logged on log: the first call of the process
// (of either form) decides, and every call answers whether the log-gathering VFS is the default.
bool RegisterWalVfs(std::string_view library_version, const logging::Logger& log);

// A log-gathering VFS over under, registered as name but not made the default (for tests that put a
// VFS of their own underneath). Returns the registered name.
const char* RegisterWalVfsOver(sqlite3_vfs* under, const char* name);

}  // namespace norva::sqlite
