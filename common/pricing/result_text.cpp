/*
 * Holds texts too long to sit in place: one allocation carries the count, size, characters and
 * NUL, and the owner that drops the last count frees it.
 */
#include "common/pricing/result_text.h"

#include <new>
#include <ostream>

namespace norva::pricing {

void Text::AssignShared(std::string_view text) {
  void* memory = ::operator new(sizeof(Block) + text.size() + 1);
  auto* shared = new (memory) Block{.refs = 1, .size = text.size()};
  std::memcpy(shared->chars(), text.data(), text.size());
  shared->chars()[text.size()] = '\0';
  std::memcpy(bytes_.chars, &shared, sizeof shared);
  bytes_.chars[kTag] = kSharedTag;
}

void Text::Release() noexcept {
  Block* shared = block();
  // fetch_sub returns the earlier count, so 1 means this was the last owner.
  if (shared->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  shared->~Block();
  ::operator delete(shared);
}

std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.view(); }

}  // namespace norva::pricing
