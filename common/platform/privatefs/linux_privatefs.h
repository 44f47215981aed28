#pragma once
// The Linux private-folder layer with the owner it expects, for tests that must see the owner check
// refuse while running as any user. Default() is this layer expecting the effective user id.

#include <sys/types.h>

#include <memory>

#include "common/platform/base/result.h"
#include "common/platform/privatefs/privatefs.h"

namespace norva::privatefs {

std::unique_ptr<PrivateFS> NewLinuxPrivateFS(uid_t expected_owner);

// The read-back verdict on a made-private object: any group or other permission bit gives
// "snapshot DACL is not private", then an owner other than expected_owner gives
// "snapshot DACL principal is unsafe".
Status CheckPrivateMode(mode_t mode, uid_t owner, uid_t expected_owner);

}  // namespace norva::privatefs
