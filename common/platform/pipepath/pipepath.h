#pragma once
// Windows named pipes on this platform: a pipe path "\\.\pipe\NAME" stands for a Unix-domain stream
// socket at one fixed place, so that the process that listens and the process that connects meet at
// the same socket from the pipe name alone.

#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::pipepath {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// The folder of the pipe sockets: "$XDG_RUNTIME_DIR/norva-pipes" when that variable holds an absolute
// path, else the short folder.
std::string SocketDir();

// The user's own short folder "/tmp/norva-pipes-<uid>": the socket folder without a runtime folder,
// and the home of the sockets whose path in the runtime folder would not fit a socket address.
std::string ShortSocketDir();

// The socket path of a pipe: the folder, "/", the pipe's name after the prefix in lower case (pipe
// names ignore letter case) and ".sock". A name that would make the path longer than a socket address
// holds is replaced by the first 32 hex digits of its SHA-256; where even that does not fit, the
// socket is "+<the first 32 hex digits of the SHA-256 of the whole first path>.sock" in the short
// folder, so that two runtime folders never share a socket. The listening and the connecting side
// meet as long as both see the runtime folder spelled alike. The name must start with the prefix and
// be made of ASCII letters, digits, '.', '-' and '_' only ("invalid pipe name").
Result<std::string> SocketPath(std::string_view pipe_name);

// The socket path of a pipe with its folder made and checked (EnsureSocketDir). The listening side
// and the claim call it before they make files there.
Result<std::string> PrepareSocketPath(std::string_view pipe_name);

// The socket path of a pipe whose folder passed CheckSocketDir: what a connecting side calls before
// it sends anything, so that it never talks to a socket another account could have put there (the
// short folder sits in /tmp, where anyone may make it first).
Result<std::string> DialSocketPath(std::string_view pipe_name);

// Creates the socket folder when missing (owner only, 0700) and checks it (CheckSocketDir).
Status EnsureSocketDir(const std::string& dir);

// Checks, without following a link, that the socket folder is a real folder of this user that nobody
// else may enter: else "pipe socket folder is unsafe: <dir> (<what is wrong>)". A missing folder is
// "pipe socket folder <dir> does not exist" (nobody listens there).
Status CheckSocketDir(const std::string& dir);

}  // namespace norva::pipepath
