/*
 * Turns a pipe name into a Unix-domain socket path and vets the folder that holds it. SocketPath
 * works from the name, the environment and the uid alone, without touching the disk.
 * PrepareSocketPath and DialSocketPath both start from it, then hand the path's folder to
 * EnsureSocketDir, which may create it, or to CheckSocketDir, which only inspects it. Nothing is
 * kept between calls: the environment is read afresh each time.
 */
#include "common/platform/pipepath/pipepath.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/sha.h>

#include "common/platform/base/strings.h"

namespace norva::pipepath {

namespace pipepath_impl {

// Leaves out '/', so a pipe name stays a single file name inside the socket folder.
bool PipeNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// Each byte adds two digits, so an odd count is trimmed at the end: 5 digits take 3 bytes, 6
// characters, cut to 5. Keep digits at 64 or below, as resize would pad a longer result with NULs.
std::string HexPrefix(std::string_view bytes, std::size_t digits) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH && out.size() < digits; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0xF];
  }
  out.resize(digits);
  return out;
}

}  // namespace pipepath_impl

namespace {

// A socket address holds the path and its closing NUL.
bool FitsSocketAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

}  // namespace

std::string ShortSocketDir() { return "/tmp/norva-pipes-" + std::to_string(::getuid()); }

std::string SocketDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/norva-pipes";
  return ShortSocketDir();
}

Result<std::string> SocketPath(std::string_view pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix)) return Fail(Error::New("invalid pipe name"));
  std::string_view suffix = pipe_name.substr(kPipePrefix.size());
  if (suffix.empty()) return Fail(Error::New("invalid pipe name"));
  for (char c : suffix) {
    if (!pipepath_impl::PipeNameChar(c)) return Fail(Error::New("invalid pipe name"));
  }
  // Lower-cased before any hashing, so that spellings differing only in case also share a hashed
  // name.
  const std::string name = ToLowerASCII(suffix);
  const std::string dir = SocketDir();
  const std::string path = dir + "/" + name + ".sock";
  if (FitsSocketAddress(path)) return path;
  std::string hashed = dir + "/" + pipepath_impl::HexPrefix(name, 32) + ".sock";
  if (FitsSocketAddress(hashed)) return hashed;
  // The folder itself is too long: the socket goes to the short folder under a name derived from the
  // whole path it would have had, so that each runtime folder keeps pipes of its own. The '+' that no
  // pipe name holds keeps these names apart from the sockets of the short folder's own pipes.
  return ShortSocketDir() + "/+" + pipepath_impl::HexPrefix(path, 32) + ".sock";
}

Result<std::string> PrepareSocketPath(std::string_view pipe_name) {
  NORVA_TRY(std::string path, SocketPath(pipe_name));
  // The folder is cut from the path, not asked of SocketDir(), because SocketPath may have fallen
  // back to the short folder.
  NORVA_TRY_VOID(EnsureSocketDir(path.substr(0, path.rfind('/'))));
  return path;
}

Result<std::string> DialSocketPath(std::string_view pipe_name) {
  NORVA_TRY(std::string path, SocketPath(pipe_name));
  NORVA_TRY_VOID(CheckSocketDir(path.substr(0, path.rfind('/'))));
  return path;
}

Status EnsureSocketDir(const std::string& dir) {
  // EEXIST also covers a file, a link or another user's folder, so the check below must follow.
  // Only the last level is created: a missing parent is an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("create pipe socket folder {}: {}", dir, std::strerror(errno)));
  }
  return CheckSocketDir(dir);
}

Status CheckSocketDir(const std::string& dir) {
  struct stat st {};
  // With stat instead of lstat, the link test below could never match.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Errorf("pipe socket folder {} does not exist", dir));
    return Fail(Errorf("pipe socket folder {}: {}", dir, std::strerror(errno)));
  }
  const auto unsafe = [&](std::string what) {
    return Fail(Errorf("pipe socket folder is unsafe: {} ({})", dir, what));
  };
  if (S_ISLNK(st.st_mode)) return unsafe("a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unsafe("not a folder");
  if (st.st_uid != ::getuid()) {
    return unsafe(fmt::format("owned by uid {}, and this account is uid {}", st.st_uid, ::getuid()));
  }
  // Any group or other bit refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return unsafe(fmt::format("mode {:04o}: other accounts may enter it", st.st_mode & 07777));
  return Ok();
}

}  // namespace norva::pipepath
