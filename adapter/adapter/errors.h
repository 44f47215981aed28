#pragma once
// The adapter errors the device layer returns; callers test them with Is(). Each reads as the link
// error code of the same text.

#include "common/platform/base/error.h"

namespace norva::adapter {

inline constexpr ErrorKind ErrPrinterOffline{"printer_offline"};
inline constexpr ErrorKind ErrAccessDenied{"access_denied"};
inline constexpr ErrorKind ErrQueuePaused{"queue_paused"};
inline constexpr ErrorKind ErrIOError{"io_error"};

}  // namespace norva::adapter
