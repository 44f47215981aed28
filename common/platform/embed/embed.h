#pragma once
// A read-only file tree compiled into the program (migration folders, web assets).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norva::embed {

struct FileEntry {
  const char* path;  // relative, '/'-separated
  const char* data;
  std::size_t size;
};

class FileTree {
 public:
  FileTree(const FileEntry* entries, std::size_t count);

  // The file's bytes, or nothing when no such file is embedded.
  std::optional<std::string_view> Read(std::string_view path) const;
  // Names of the files directly inside a folder ("" is the root), sorted.
  std::vector<std::string> List(std::string_view folder) const;
  // True when some file lies inside the folder.
  bool HasFolder(std::string_view folder) const;
  // A view of one sub-folder, whose paths are relative to it.
  FileTree Sub(std::string_view folder) const;
  std::size_t size() const { return files_.size(); }

 private:
  FileTree() = default;
  struct File {
    std::string path;
    std::string_view data;
  };
  std::vector<File> files_;  // sorted by path
};

}  // namespace norva::embed
