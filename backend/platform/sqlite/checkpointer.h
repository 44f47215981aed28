#pragma once
// Write-ahead-log checkpoints off the command path.
//
// Left to itself, the connection that commits runs a checkpoint (with its syncs) inside every commit
// that takes the log past 1,000 pages, and the back-end's only connection is busy meanwhile. The
// checkpointer runs passive checkpoints on a connection of its own instead, which copy committed pages
// into the database file without holding up readers or the writer. The handle's connection keeps a
// checkpoint of its own as a backstop at a higher mark: a commit that takes the log to that mark
// checkpoints it, unless a checkpoint is already running (the checkpointer's, which copies the log
// anyway: its pass and syncs can take seconds on a slow disk, and every command would wait them out).
// Only at a hard limit of twice the mark does a commit wait for the running checkpoint, so the log
// never grows past the hard limit by more than one commit. Under a write load so steady that the log
// never runs dry (a passive checkpoint then copies it all but never lets it start over), the
// checkpointer starts the log over itself once it has reached a quarter of that mark: it runs passes
// back to back, syncing the database file between them, until a pass finds only a few new frames, and
// then copies those on the handle's connection, taken in turn between two commands, where the
// checkpoint's syncs have little left to write; the next commit starts the log over.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqlite {

struct CheckpointerOptions {
  // How often the checkpointer looks at the log.
  std::chrono::milliseconds interval{50};
  // The log at which a commit on the handle's connection checkpoints it while the checkpointer runs, in
  // pages of the log (16 MiB of 4 KiB pages; the log starts over at a quarter of it, and a commit waits
  // for a running checkpoint only at twice it). Each start-over and each backstop checkpoint holds the
  // handle's connection for two syncs (some 4 to 7 ms here), so a higher mark makes commands wait behind
  // one less often, but every read then looks its pages up in a longer log: at 16,384 pages, eight
  // terminals closing checks back to back waited about 10 times in 480 checks instead of 25, while an
  // order's pricing read took half as long again and a guest transfer a sixth to a third longer.
  std::int64_t backstop_pages = 4096;
};

// Runs passive checkpoints of the database file at path until ctx ends, on a connection of its own
// opened with the handle's settings (write-ahead log, synchronous NORMAL); a log of a quarter of
// backstop_pages or more is started over (see above). While it runs, the handle's automatic checkpoint is replaced by the
// backstop at options.backstop_pages; SQLite's own at 1,000 pages is put back when the checkpointer
// ends. A checkpoint that fails is logged at WARN (once until one succeeds again) and tried again at
// the next look. Fails at once when its connection cannot be opened.
Status RunCheckpointer(const Context& ctx, const std::string& path, sqldb::Db& db, CheckpointerOptions options = {});

}  // namespace norva::sqlite
