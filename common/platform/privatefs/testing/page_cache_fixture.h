#pragma once
// For tests: how much of a file the kernel holds written but not yet on the disk (Linux's cachestat,
// 6.5 and later), to see what a later flush of the file still has to write.

#include <cstdint>
#include <string>

#include "common/platform/base/result.h"

namespace norva::privatefs {

// The bytes of the file that are written but not yet on the disk: its dirty pages and the pages being
// written.
Result<std::int64_t> UnwrittenBytes(const std::string& path);

// Whether UnwrittenBytes tells the truth for files in the folder: a file written there is unwritten
// until it is synced, and written afterwards. The error says why not (a kernel without cachestat, a
// file system that keeps its files in memory only).
Status UnwrittenBytesReadable(const std::string& folder);

}  // namespace norva::privatefs
