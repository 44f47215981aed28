#pragma once
// The menu store: menu items and their modifier-group links, read with their catalog item's facts,
// their live stop-list entry and their groups with active options through the modifier reader.
//
// Every statement runs on the transaction the context carries, else on the database handle, and
// every result set is read to its end before the next statement: on a handle of one connection a
// statement issued beside an open result set would wait for ever. A listing reads its items, then
// all live links, then the groups and then their options, each in a fixed number of statements
// whatever the number of items; a single item reads its own links, groups and options.
//
// Errors: only a one-row read that finds no row becomes kErrNotFound; every other database error,
// constraint failures included, comes back as the database gave it.

#include <memory>
#include <string>
#include <vector>

#include "backend/menu/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::menu::store {

// What the menu store reads of the modifier store.
class ModifierReader {
 public:
  virtual ~ModifierReader() = default;
  virtual Result<std::vector<modifier::ModifierGroup>> ListModifierGroupsByIDs(
      const Context& ctx, const std::vector<std::string>& group_ids) = 0;
  virtual Result<modifier::OptionsByGroup> ListModifierOptionsByGroupIDs(const Context& ctx,
                                                                         const std::vector<std::string>& group_ids) = 0;
};

// The reader over a store that offers both reads (the modifier store).
template <class Store>
std::shared_ptr<ModifierReader> ModifierReaderOf(std::shared_ptr<Store> store) {
  class Reader final : public ModifierReader {
   public:
    explicit Reader(std::shared_ptr<Store> s) : store_(std::move(s)) {}
    Result<std::vector<modifier::ModifierGroup>> ListModifierGroupsByIDs(
        const Context& ctx, const std::vector<std::string>& group_ids) override {
      return store_->ListModifierGroupsByIDs(ctx, group_ids);
    }
    Result<modifier::OptionsByGroup> ListModifierOptionsByGroupIDs(const Context& ctx,
                                                                   const std::vector<std::string>& group_ids) override {
      return store_->ListModifierOptionsByGroupIDs(ctx, group_ids);
    }

   private:
    std::shared_ptr<Store> store_;
  };
  return std::make_shared<Reader>(std::move(store));
}

class Repository final : public Operations {
 public:
  // Without a modifier reader, items are read without modifier groups.
  Repository(std::shared_ptr<sqldb::Db> db, std::shared_ptr<ModifierReader> modifiers)
      : db_(std::move(db)), modifiers_(std::move(modifiers)) {}

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/menu/store/operations.inc"

 private:
  std::shared_ptr<sqldb::Db> db_;
  std::shared_ptr<ModifierReader> modifiers_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::shared_ptr<ModifierReader> modifiers);

}  // namespace norva::menu::store
