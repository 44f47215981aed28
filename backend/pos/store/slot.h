#pragma once
// What the slots of the composite repository share. A slot holds one module store seen through the
// store's interface (<area>/store/operations.h), or nothing. Each slot is a piece of the composite
// (slots/<word>.h and .cpp), read off the store's operation list: one forwarder per operation the
// composite offers, which passes the context and the arguments on unchanged and gives back exactly
// what the store gives (results and error, unwrapped), or, while the slot is empty, a new plain
// error "<word> repository is not configured" and nothing else: no statement runs, nothing is logged.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backend/platform/storeops/operation_list.h"
#include "backend/pos/store/service_interfaces.h"
#include "common/platform/base/result.h"

namespace norva::posstore {

class Repository;
class Construction;

// Applied to the composite while it is built (NewRepository); each sets its own slot and touches
// nothing else.
using Option = std::function<void(Construction&)>;

// One slot: the store it holds, if any, and the word its not-configured error names.
template <class Store>
class SlotStore {
 public:
  explicit SlotStore(std::string_view word) : word_(word) {}

  // The store, or a new plain error naming the slot's word. The error wraps no kind, so it reaches
  // an HTTP caller as an internal error; every call makes a new error value.
  Result<Store*> Get() const {
    if (!store_) return Fail(Error::New(std::string(word_) + " repository is not configured"));
    return store_.get();
  }

 private:
  friend class Construction;
  std::string_view word_;
  std::shared_ptr<Store> store_;
};

// The composite while its constructor applies the options. Only that constructor makes one, so no
// slot changes once the composite is in use.
class Construction {
 public:
  // Puts the store into the slot that the member names, on the piece of the composite that holds it.
  template <class Piece, class Store>
  void Fill(SlotStore<Store> Piece::*slot, std::shared_ptr<Store> store) {
    Piece& piece = repo_;  // the composite is complete where an option is defined (slots/<word>.cpp)
    (piece.*slot).store_ = std::move(store);
  }

 private:
  friend class Repository;
  explicit Construction(Repository& repo) : repo_(repo) {}
  Repository& repo_;
};

// The option that puts the store into the piece's slot; a piece's With...Repository gives it.
template <class Piece, class Store>
Option FillSlot(SlotStore<Store> Piece::*slot, std::shared_ptr<Store> store) {
  return [slot, store = std::move(store)](Construction& c) { c.Fill(slot, store); };
}

}  // namespace norva::posstore

// Readings of an operation list (operation_list.h) for a slot piece. In the piece's class body, the
// forwarder's declaration; the composite offers no store-only operation.
#define NORVA_DECLARE_FORWARDER(R, Name, Params, Args) R Name Params;
// In the piece's source, the forwarder itself: the slot test, then the store's operation of the
// same name with the same arguments, whose answer is given back as it is.
#define NORVA_DEFINE_FORWARDER(Piece, slot, R, Name, Params, Args) \
  R Piece::Name Params {                                           \
    NORVA_TRY(auto* store, slot.Get());                            \
    return store->Name Args;                                       \
  }
