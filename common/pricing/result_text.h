#pragma once
// Text: the immutable text of a pricing result's per-line records (line ids, names, tax rule ids).
// An order's result names each line in many records (its breakdown, every tax component, every
// share of a discount, surcharge or fee), so copying such a text must not allocate: a text of up to
// kInlineCapacity bytes (every UUID id) is held in place and copied as bytes; a longer one lives once
// on the heap, shared by its copies through an atomic count (results may be copied across threads).
// It reads as a std::string_view or a std::string, compares with texts of every kind, formats with
// fmt as a string, and the JSON codec and the receipt engine read it as a string (JsonText).

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace norva::pricing {

class Text {
 public:
  using JsonText = void;
  static constexpr std::size_t kInlineCapacity = 38;

  Text() noexcept = default;
  Text(std::string_view text) { Assign(text); }  // NOLINT: implicit on purpose, as std::string's
  Text(const std::string& text) : Text(std::string_view(text)) {}  // NOLINT
  Text(const char* text) : Text(std::string_view(text)) {}        // NOLINT
  Text(const Text& other) noexcept : bytes_(other.bytes_) {
    if (other.Shared()) other.block()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Text(Text&& other) noexcept : bytes_(other.bytes_) { other.Clear(); }
  Text& operator=(const Text& other) noexcept {
    // The other's block is held before this text lets its own go: both may be the same block.
    if (other.Shared()) other.block()->refs.fetch_add(1, std::memory_order_relaxed);
    if (Shared()) Release();
    bytes_ = other.bytes_;
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this == &other) return *this;
    if (Shared()) Release();
    bytes_ = other.bytes_;
    other.Clear();
    return *this;
  }
  Text& operator=(std::string_view text) { return *this = Text(text); }
  Text& operator=(const std::string& text) { return *this = Text(text); }
  Text& operator=(const char* text) { return *this = Text(text); }
  ~Text() {
    if (Shared()) Release();
  }

  const char* data() const noexcept { return Shared() ? block()->chars() : bytes_.chars; }
  // NUL-terminated.
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return Shared() ? block()->size : bytes_.chars[kTag]; }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return bytes_.chars[kTag] == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  std::string_view view() const noexcept { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit on purpose
  operator std::string() const { return str(); }                 // NOLINT: implicit on purpose

  friend bool operator==(const Text& a, const Text& b) noexcept {
    if (!a.Shared() && !b.Shared()) {
      // Held in place: the tag is the size, and the bytes after the text are not compared.
      return a.bytes_.chars[kTag] == b.bytes_.chars[kTag] &&
             std::memcmp(a.bytes_.chars, b.bytes_.chars, static_cast<unsigned char>(a.bytes_.chars[kTag])) == 0;
    }
    return a.view() == b.view();
  }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const Text& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const std::string& a, const Text& b) { return a + std::string(b.view()); }
  friend std::string operator+(const Text& a, const std::string& b) { return std::string(a.view()) + b; }
  friend std::string operator+(const char* a, const Text& b) { return a + std::string(b.view()); }
  friend std::string operator+(const Text& a, const char* b) { return std::string(a.view()) + b; }
  friend std::ostream& operator<<(std::ostream& out, const Text& text);

 private:
  // A longer text, shared by its copies.
  struct Block {
    std::atomic<std::size_t> refs;
    std::size_t size;
    // The size bytes and a NUL follow the block.
    char* chars() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  // The last byte is the tag: the size of a text held in place, or kSharedTag. A shared text keeps its
  // block's address in the first bytes.
  static constexpr std::size_t kTag = kInlineCapacity + 1;
  static constexpr char kSharedTag = static_cast<char>(0xff);
  struct alignas(8) Bytes {
    char chars[kInlineCapacity + 2] = {};
  };
  static_assert(kInlineCapacity < 0x7f);

  bool Shared() const noexcept { return bytes_.chars[kTag] == kSharedTag; }
  Block* block() const noexcept {
    Block* b;
    std::memcpy(&b, bytes_.chars, sizeof b);
    return b;
  }
  // Empty, held in place (the bytes after the NUL are never read).
  void Clear() noexcept {
    bytes_.chars[0] = '\0';
    bytes_.chars[kTag] = 0;
  }
  void Assign(std::string_view text) {
    const std::size_t n = text.size();
    if (n > kInlineCapacity) return AssignShared(text);
    // Fixed-size moves that overlap where the size is not theirs, inline rather than a call.
    const char* from = text.data();
    char* to = bytes_.chars;
    if (n >= 16) {
      std::memcpy(to, from, 16);
      if (n > 32) std::memcpy(to + 16, from + 16, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
    to[n] = '\0';
    bytes_.chars[kTag] = static_cast<char>(n);
  }
  void AssignShared(std::string_view text);
  void Release() noexcept;

  Bytes bytes_;
};

static_assert(sizeof(Text) == 40);

}  // namespace norva::pricing

template <>
struct std::hash<norva::pricing::Text> {
  std::size_t operator()(const norva::pricing::Text& text) const noexcept {
    return std::hash<std::string_view>{}(text.view());
  }
};
