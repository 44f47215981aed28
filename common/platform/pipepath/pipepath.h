#pragma once
// Windows named pipes on this platform: a pipe path "\\.\pipe\NAME" stands for a Unix-domain stream
// socket at one fixed place, so that the process that listens and the process that connects meet at
// the same socket from the pipe name alone.

#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::pipepath {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// The folder every pipe socket lives in: "$XDG_RUNTIME_DIR/norva-pipes" when that variable holds an
// absolute path, else "/tmp/norva-pipes-<uid>".
std::string SocketDir();

// The socket path of a pipe: the folder, "/", the pipe's name after the prefix in lower case (pipe
// names ignore letter case) and ".sock"; a name that would make the path longer than a socket address
// holds is replaced by the first 32 hex digits of its SHA-256. The name must start with the prefix and
// be made of ASCII letters, digits, '.', '-' and '_' only ("invalid pipe name").
Result<std::string> SocketPath(std::string_view pipe_name);

// Creates the socket folder when missing (owner only, 0700) and checks that it is a real folder of
// this user that nobody else may enter ("pipe socket folder is unsafe"). The listening side calls it
// before it binds.
Status EnsureSocketDir(const std::string& dir);

}  // namespace norva::pipepath
