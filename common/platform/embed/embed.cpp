/*
 * Serves files compiled into the program by path: the constructor indexes the entries in a sorted
 * vector, Read does a binary search in it, and the folder methods scan it for a path prefix.
 */
#include "common/platform/embed/embed.h"

#include <algorithm>

namespace norva::embed {

namespace embed {
// "sqlite" and "sqlite//" both give "sqlite/", while "" and "/" give "", which matches every path.
// The closing slash keeps "sql" from matching "sqlite/a.sql".
std::string FolderPrefix(std::string_view folder) {
  std::string prefix(folder);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) prefix += '/';
  return prefix;
}
}  // namespace embed

FileTree::FileTree(const FileEntry* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].data == nullptr) continue;
    // The path is copied but the bytes are just referred to, so they must outlive the tree and
    // whatever Sub makes from it.
    files_.push_back({entries[i].path, std::string_view(entries[i].data, entries[i].size)});
  }
  std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.path < b.path; });
}

std::optional<std::string_view> FileTree::Read(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be a different file.
  if (it == files_.end() || it->path != path) return std::nullopt;
  return it->data;
}

std::vector<std::string> FileTree::List(std::string_view folder) const {
  const std::string prefix = embed::FolderPrefix(folder);
  std::vector<std::string> names;
  for (const File& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(f.path).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) continue;
    names.emplace_back(rest);
  }
  return names;
}

bool FileTree::HasFolder(std::string_view folder) const {
  const std::string prefix = embed::FolderPrefix(folder);
  return std::any_of(files_.begin(), files_.end(),
                     [&](const File& f) { return f.path.starts_with(prefix); });
}

FileTree FileTree::Sub(std::string_view folder) const {
  const std::string prefix = embed::FolderPrefix(folder);
  FileTree sub;
  for (const File& f : files_) {
    // Cutting the same prefix off sorted paths keeps them sorted, as Read on the new tree needs.
    if (f.path.starts_with(prefix)) sub.files_.push_back({f.path.substr(prefix.size()), f.data});
  }
  return sub;
}

}  // namespace norva::embed
