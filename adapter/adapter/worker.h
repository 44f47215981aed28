#pragma once
// The one way every blocking device call runs: a task on a thread of its own with a one-slot result;
// the caller takes the result, or gives up at the time-out or the context's end and returns that
// error (kErrDeadlineExceeded, kErrCanceled). An abandoned task finishes on its own and its result is
// dropped.

#include <functional>

#include "adapter/adapter/deviceio.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::adapter {

// The task gets a context that ends at the time-out or with the caller's context, so that work it
// can stop (a child process) stops too.
Status RunWithDeadline(const Context& ctx, Timeout timeout, std::function<Status(const Context& task_ctx)> task);

}  // namespace norva::adapter
