/*
 * Puts a static web client in front of another request handler. withOptionalPOSUI decides per
 * request: other methods, "/health" and "/api/" go on to the next handler, and the rest is cleaned
 * by cleanURLPath, mapped into the folder and, when it names no file, replaced by "index.html".
 * The no-store headers are set before ServeFile runs, so its redirects, 304s and errors carry them
 * too. ServeFile reads the whole file into memory and picks the type by extension, or by content
 * when the extension is unknown.
 */
#include "backend/edgeruntime/pos_ui.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <httplib.h>

#include "common/platform/base/strings.h"

namespace norva::edgeruntime {

namespace pos_ui_internal {

// Content types by file extension (lower case).
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
};

// The content type of a file without a known extension, from its first bytes.
std::string_view SniffContentType(std::string_view head) {
  // Bounds the work and the verdict: a control byte after the first 512 bytes does not make the
  // file binary.
  head = head.substr(0, 512);
  std::string_view trimmed = TrimSpace(head);
  // 14 is the length of "<!doctype html". White space before the tag is ignored for HTML, while
  // the signatures below must stand at the very start.
  const std::string lower = ToLowerASCII(trimmed.substr(0, 14));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) return "text/html; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a signed
  // char and count as binary. An empty file skips the loop and is plain text.
  for (unsigned char c : head) {
    const bool binary = c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b;
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string_view ContentType(const std::filesystem::path& file, std::string_view content) {
  const std::string ext = ToLowerASCII(file.extension().string());
  for (const auto& [known, type] : kContentTypes) {
    if (ext == known) return type;
  }
  return SniffContentType(content);
}

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  // Fills the local tm rather than a shared static one, so concurrent requests do not overwrite
  // each other's dates.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where its format ends, so trailing text has to be rejected here. The caller
  // then ignores the header and sends the file.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Reads the fields as UTC; mktime would shift them by the local time zone.
  return timegm(&tm);
}

void PlainAnswer(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// Answers with the file: its type, its modification time (a conditional request that is not newer
// gets 304), byte ranges through the server, and no body for HEAD (the server drops it).
void ServeFile(const httplib::Request& req, httplib::Response& res, const std::filesystem::path& file) {
  // Like the standard file service, ".../index.html" is answered with its folder.
  if (req.path.ends_with("/index.html")) {
    res.status = 301;
    // Cuts 10 characters, not the slash before them: "/deep/index.html" becomes "/deep/". The test
    // looks at the requested path, so "/" answered from index.html is not redirected again.
    res.set_header("Location", req.path.substr(0, req.path.size() - std::string_view("index.html").size()));
    return;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == EACCES) return PlainAnswer(res, 403, "403 Forbidden\n");
    return PlainAnswer(res, 404, "404 page not found\n");
  }
  // The wrapper already swaps folders for index.html, so this catches an index.html that is itself
  // a folder.
  if (S_ISDIR(st.st_mode)) return PlainAnswer(res, 404, "404 page not found\n");
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == EACCES) return PlainAnswer(res, 403, "403 Forbidden\n");
    return PlainAnswer(res, 500, "500 Internal Server Error\n");
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return PlainAnswer(res, 500, "500 Internal Server Error\n");

  const std::time_t modified = st.st_mtime;
  if (modified > 0) {
    res.set_header("Last-Modified", HTTPDate(modified));
    // In HTTP, If-None-Match takes precedence, so the date is left out of account when both
    // headers are present.
    if (req.has_header("If-Modified-Since") && !req.has_header("If-None-Match")) {
      auto since = ParseHTTPDate(req.get_header_value("If-Modified-Since"));
      // Equality counts as unchanged: a browser that returns the Last-Modified value it was given
      // gets 304.
      if (since && modified <= *since) {
        res.status = 304;
        return;
      }
    }
  }
  // Has to come before the move below, since sniffing reads the content.
  const std::string content_type(ContentType(file, content));
  // The full content is set even for a range request; the server cuts out the requested bytes.
  res.status = req.ranges.empty() ? 200 : 206;
  res.set_content(std::move(content), content_type);
}

}  // namespace pos_ui_internal

// Keeps the surviving segments on a stack. For "/a/b/../../.." it pushes a and b, pops both, and
// drops the third ".." because the stack is empty, which gives "/".
std::string cleanURLPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view part : Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

void setPOSUINoStoreHeaders(httplib::Response& res) {
  auto replace = [&](const std::string& name, const std::string& value) {
    // The headers are a multimap and set_header adds an entry, so without the erase an earlier
    // value would be sent as well.
    res.headers.erase(name);
    res.set_header(name, value);
  };
  replace("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  replace("Pragma", "no-cache");
  replace("Expires", "0");
}

httpserver::Handler withOptionalPOSUI(httpserver::Handler next, std::string_view dist_dir) {
  const std::string dir(TrimSpace(dist_dir));
  if (dir.empty()) return next;
  return [next = std::move(next), dir](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") return next(req, res);
    // The trailing slash is part of the test: "/apix" and a bare "/api" belong to the web client.
    if (req.path == "/health" || req.path.starts_with("/api/")) return next(req, res);
    // The file system ends a name at a NUL byte: "/index.html%00.js" would serve "index.html" with
    // the type the rest of the name claims.
    if (req.path.find('\0') != std::string::npos) return pos_ui_internal::PlainAnswer(res, 400, "400 Bad Request\n");

    // The cleaned path starts with "/", and that slash must go: joining a folder with an absolute
    // path would discard the folder.
    std::string rel = cleanURLPath(req.path).substr(1);
    if (rel.empty()) rel = "index.html";
    std::filesystem::path file = std::filesystem::path(dir) / std::filesystem::path(rel).make_preferred();
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    // The error code keeps status from throwing. A lookup error, a missing name such as
    // "/orders/123" and a folder all end at index.html.
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
      file = std::filesystem::path(dir) / "index.html";
    }
    setPOSUINoStoreHeaders(res);
    pos_ui_internal::ServeFile(req, res, file);
  };
}

}  // namespace norva::edgeruntime
