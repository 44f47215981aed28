#pragma once
// Online copy of an open SQLite database into a file.

#include <chrono>
#include <functional>
#include <string>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::privatefs {
class Writeback;
}  // namespace norva::privatefs

namespace norva::sqlitebackup {

// How long one step of the copy may hold the source connection, which every other statement of the
// process waits for: the pages of each step are sized from the time the step before took (reading its
// pages and handing them to the disk), so that a step takes about this long however slow the disk (or
// the CPU) is at the moment.
inline constexpr std::chrono::milliseconds kStepTarget{20};
// The first step's pages: a few, since nothing is known yet of the disk; on a fast disk the steps
// reach kMaxStepPages within a few more.
inline constexpr int kFirstStepPages = 4;
// Every step copies at least one page and at most kMaxStepPages: the bound keeps the one step after a
// sudden slow-down of the disk short (128 pages at 5 ms a page, 0.64 s), and on a fast disk a step of
// 512 KiB still makes the per-step work (a read transaction, a look at the pool) a few per cent.
inline constexpr int kMinStepPages = 1;
inline constexpr int kMaxStepPages = 128;

// The pages of the next step, after a step copied `pages` pages in `took`: as many as that rate copies
// in kStepTarget, but at most twice `pages` (one fast step says little of the next), within
// [kMinStepPages, kMaxStepPages].
int NextStepPages(int pages, std::chrono::nanoseconds took);

// Told after each step that leaves pages to copy: how many are left and how many the database has.
using StepObserver = std::function<void(int remaining_pages, int total_pages)>;

// Copies the main database behind the connection into the destination file in steps sized by
// NextStepPages, looking at the context between steps. Between two steps the connection goes to the
// callers waiting for it, if any (sqldb::Conn::Yield), so that their statements run during a long copy;
// what they change through it SQLite writes into the copy too, which stays consistent.
// No step syncs the copy, but each hands the pages it wrote to the disk (privatefs::Writeback) and
// counts the disk's time for them, so the copy never piles up in memory ahead of the disk: a sync of
// the source's files between two steps (a commit that starts the log over, a checkpoint) never waits
// behind the whole copy. The copy is complete and consistent when this returns, with at most its last
// two steps' pages still on their way to the disk. The caller gives the connection back, then flushes
// the copy (privatefs::SyncToDisk) before it names or reports it.
Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path);
// The same copy, telling the observer about every step before the context is looked at.
Status BackupWithProgress(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path,
                          const StepObserver& observer);

// How each step hands its pages to the disk: privatefs::Writeback::Push of the copy's file. The
// disk's part of a step, timed with it; tests put a slow disk here.
using PushPages = std::function<Status(privatefs::Writeback& writeback)>;
// The same copy with its pages handed to the disk by push (null: Writeback::Push).
Status BackupWithProgress(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path,
                          const StepObserver& observer, const PushPages& push);

}  // namespace norva::sqlitebackup
