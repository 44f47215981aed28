#pragma once
// The adapter errors the device layer returns; callers test them with Is(). Each reads as the link
// error code of the same text.

#include <cstddef>

#include "common/platform/base/error.h"

namespace norva::adapter {

inline constexpr ErrorKind ErrPrinterOffline{"printer_offline"};
inline constexpr ErrorKind ErrAccessDenied{"access_denied"};
inline constexpr ErrorKind ErrQueuePaused{"queue_paused"};
inline constexpr ErrorKind ErrIOError{"io_error"};

// Carried by a failed write that had handed the device some of its bytes before it failed.
struct PartialWrite {
  std::size_t Written = 0;
};

// Whether part of a failed write may have reached the device: one given up at its deadline or by
// cancellation (it may still be running), or one that failed after some of its bytes went. Any other
// failure refused the write before a byte went (the device could not be opened, was busy with an
// earlier write, or a tool turned the job down).
inline bool WriteMayHaveBegun(const Error& err) {
  if (Is(err, kErrDeadlineExceeded) || Is(err, kErrCanceled)) return true;
  const PartialWrite* partial = As<PartialWrite>(err);
  return partial != nullptr && partial->Written > 0;
}

}  // namespace norva::adapter
