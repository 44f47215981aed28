#pragma once
// The kind of a database failure inside the archive's destructive apply (a statement, a constraint,
// the commit): a fault of the server, never of the request, whatever kind the database error itself
// carries (a broken foreign key reads as an invalid operation). The HTTP error mapping answers it
// 500 "STORAGE_ARCHIVE_APPLY_FAILED" ahead of every other kind in its chain.

#include "common/platform/base/error.h"

namespace norva::domainerror {

inline constexpr ErrorKind kErrStorageArchiveApplyFailed{"storage archive apply failed"};

}  // namespace norva::domainerror
