#pragma once
// In-memory byte streams for link tests: a reader over fixed bytes that counts what was asked of it,
// and a writer that keeps every write.

#include <cstring>
#include <string>
#include <vector>

#include "adapter/protocol/protocol.h"

namespace norva::adapter::testing {

class BytesReader final : public protocol::Reader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Status ReadFull(char* buf, std::size_t n) override {
    requested_ += n;
    if (pos_ == bytes_.size() && n > 0) return Fail(protocol::kErrEOF);
    if (bytes_.size() - pos_ < n) {
      pos_ = bytes_.size();
      return Fail(protocol::kErrUnexpectedEOF);
    }
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return Ok();
  }
  std::size_t requested() const { return requested_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::size_t requested_ = 0;
};

class BytesWriter final : public protocol::Writer {
 public:
  Status Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return Ok();
  }
  std::string all() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
};

// A frame around the envelope text.
inline std::string Frame(std::string_view envelope, std::uint32_t length) {
  std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                  static_cast<char>(length)};
  out += envelope;
  return out;
}
inline std::string Frame(std::string_view envelope) {
  return Frame(envelope, static_cast<std::uint32_t>(envelope.size()));
}

}  // namespace norva::adapter::testing
