/*
 * Checks that the composite Repository hands each listed operation to the store in its own slot,
 * with arguments and results unchanged. The per-store operations.inc lists drive it: each is
 * included several times with other macro meanings, giving the fake stores, the checks that
 * store-only operations stay hidden, and a run-time table of forwarded operations. The tests walk
 * that table first over empty slots, then over fakes that record each call as text to compare with
 * the text built on the caller's side. Two further tests cover the options and a composite wired
 * with real module stores on a migrated database.
 */
#include "backend/pos/store/repository.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/auth/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::posstore::repository_test {

static_assert(std::is_base_of_v<exchange::LocalEventRepository, Repository>);
static_assert(std::is_base_of_v<exchange::OutboxRepository, Repository>);
static_assert(std::is_base_of_v<shared::OperatorRepository, Repository>);
static_assert(std::is_base_of_v<shared::LocalIdentityReader, Repository>);
static_assert(std::is_base_of_v<shared::OutboxSet, Repository>);
// Convertibility of the pointer asks for more than is_base_of_v does: the base must also be
// accessible and unambiguous. A second, non-virtual copy of one of these interfaces inside the
// composite would still pass is_base_of_v but fail here.
static_assert(std::is_convertible_v<Repository*, shared::CommandOutboxReader*>);
static_assert(std::is_convertible_v<Repository*, shared::EventOutboxRepository*>);
static_assert(std::is_convertible_v<Repository*, shared::OutboxServiceRepository*>);

// A list line passes on exactly its parameters, in their order.
static_assert(storeops::ArgumentsMatch(
    "(const Context& ctx, std::string_view a, const std::vector<std::pair<int, int>>& b)", "(ctx, a, b)"));
// Blanks just inside the parentheses do not count.
static_assert(storeops::ArgumentsMatch("(const Context& ctx)", "( ctx )"));
// Swapping two parameters of the same type still compiles as a call, so only this comparison of
// names can catch it.
static_assert(!storeops::ArgumentsMatch("(const Context& ctx, std::string_view a, std::string_view b)", "(ctx, b, a)"));
static_assert(!storeops::ArgumentsMatch("(const Context& ctx, std::string_view a)", "(ctx)"));
static_assert(!storeops::ArgumentsMatch("(const Context& ctx)", "(ctx, ctx)"));
// An unnamed parameter is refused: its last word is its type, which must not pass for an argument
// name.
static_assert(!storeops::ArgumentsMatch("(const Context& ctx, int)", "(ctx, int)"));
// Names must be equal in full; a shared beginning is not enough.
static_assert(!storeops::ArgumentsMatch("(const Context& ctx, std::string_view a)", "(ctx, a_)"));

// Placed before a parenthesised list, it strips the parentheses: NORVA_UNPAREN (ctx, a) becomes
// ctx, a. The fakes need this to append an operation's arguments to the others of the Answer call.
#define NORVA_UNPAREN(...) __VA_ARGS__

// How an argument arrived, in a form the caller and the store can compare: texts and numbers by
// value, what is passed by reference by its address (the composite passes on the very object), and
// what is passed by value as such.
template <class Param>
std::string Describe(const std::remove_cvref_t<Param>& value) {
  using T = std::remove_cvref_t<Param>;
  // The quotes keep a text apart from a number: the text 40 is described as '40', the number 40 as
  // plain 40. Views and strings with the same content give the same description, so a text may
  // change its type on the way.
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "'" + std::string(std::string_view(value)) + "'";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_reference_v<Param>) {
    // The parameter of Describe is itself a reference, so this is the address of the caller's
    // object. A copy made between the caller and the store would have another address and fail the
    // comparison.
    return "@" + std::to_string(reinterpret_cast<std::uintptr_t>(&value));
  } else {
    // The store's parameter is then a separate object whose address rightly differs from the
    // caller's, so only the presence of the argument at this place is compared, not its content.
    return "(by value)";
  }
}

// A distinct value for the argument at the index: texts and numbers differ per place, so an argument
// passed on in another place shows.
template <class T>
T Sample(std::size_t index) {
  // The index is not checked, so a text can stand at place 15 at most; an operation with a text
  // further along needs more entries. The literals live as long as the program, so a
  // std::string_view made from one stays valid after Sample returns.
  static constexpr const char* kTexts[] = {"a0", "a1", "a2",  "a3",  "a4",  "a5",  "a6",  "a7",
                                           "a8", "a9", "a10", "a11", "a12", "a13", "a14", "a15"};
  if constexpr (std::is_same_v<T, Context>) {
    return Context::Background();
  } else if constexpr (std::is_constructible_v<T, const char*>) {
    return T(kTexts[index]);
  } else if constexpr (std::is_same_v<T, bool>) {
    return index % 2 == 1;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // At index 2 an int becomes 42, so two numbers swapped by a forwarder give two different
    // descriptions.
    return static_cast<T>(40 + index);
  } else {
    // Such a type must be default-constructible. The values are all alike, but each sits in its
    // own object, so when passed by reference they are still told apart by address.
    return T{};
  }
}

// What every fake store shares: the calls it took, each with its arguments described, and its answer:
// the one error it was made with, or an empty success.
class Recorder {
 public:
  // The member pointer is never called; it is there so that R and the declared parameter types can
  // be deduced from it. Params keeps whether a parameter is a reference, which Args has lost and
  // Describe needs. Both packs are expanded side by side, so an operation's argument list must be
  // as long as its parameter list. A call such as GetRole with the text a1 in second place is
  // recorded as the name, the description of the context and 'a1', parted by blanks.
  template <class R, class Interface, class... Params, class... Args>
  R Answer(std::string_view name, R (Interface::*)(Params...), const Args&... args) {
    std::string call(name);
    ((call += " " + Describe<Params>(args)), ...);
    calls.push_back(std::move(call));
    // The call is recorded before this choice, so successful and failed calls both show in the
    // list. R must be constructible from empty braces.
    if (succeed) return R{};
    return std::unexpected(failure);
  }

  std::vector<std::string> calls;
  // Made once per store and returned as a copy each time, so a test can ask with SameAs whether
  // the composite passed on this very error rather than one with the same text.
  Error failure = Error::New("store failed");
  // Failing is the default, so a fake has to be switched on before it gives a success.
  bool succeed = false;
};

// The Interface alias lets the one macro below write &Interface::Name in every fake without
// knowing which store it is in. The order of the bases does not matter to the tests, which reach
// the recording half through a Recorder pointer.
template <class Store>
struct Fake : Store, Recorder {
  using Interface = Store;
};

// A fake store for each slot, read off the slot's operation list like the composite itself.
#define NORVA_FAKE_OP(R, Name, Params, Args) \
  R Name Params override { return Answer(#Name, &Interface::Name, NORVA_UNPAREN Args); }

// Both macros are set before every include, because a list means whatever the two names stand for
// at that point.
#define NORVA_SLOT_OP NORVA_FAKE_OP
// The fake overrides the store-only operations too, since they belong to the store's interface
// even though the composite does not forward them. The override keyword makes the build fail if a
// list line and the interface disagree on a signature.
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeCheckout final : Fake<checkoutRepository> {
#include "backend/sales/checkout/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeAuth final : Fake<authRepository> {
#include "backend/auth/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeCash final : Fake<cashRepository> {
#include "backend/cash/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeCatalog final : Fake<catalogRepository> {
#include "backend/catalog/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeInventory final : Fake<inventoryRepository> {
#include "backend/inventory/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeKitchen final : Fake<kitchenRepository> {
#include "backend/kitchen/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeMenu final : Fake<menuRepository> {
#include "backend/menu/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeModifier final : Fake<modifierRepository> {
#include "backend/modifier/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeOrder final : Fake<orderRepository> {
#include "backend/sales/order/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakePayment final : Fake<paymentRepository> {
#include "backend/payment/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakePricing final : Fake<pricingRepository> {
#include "backend/sales/pricing/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeRecipe final : Fake<recipeRepository> {
#include "backend/recipe/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeReference final : Fake<referenceRepository> {
#include "backend/reference/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeStaff final : Fake<staffRepository> {
#include "backend/staff/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeTerminal final : Fake<terminalRepository> {
#include "backend/terminal/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeTopology final : Fake<topologyRepository> {
#include "backend/topology/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeTicket final : Fake<ticketRepository> {
#include "backend/ticket/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeChecker final : Fake<checkerRepository> {
#include "backend/ticket/checker/store/operations.inc"
};
#define NORVA_SLOT_OP NORVA_FAKE_OP
#define NORVA_STORE_ONLY_OP NORVA_FAKE_OP
struct FakeDelivery final : Fake<deliveryRepository> {
#include "backend/delivery/store/operations.inc"
};

// The store-only operations are not offered by the composite under their own name.
#define NORVA_NOT_OFFERED(R, Name, Params, Args)                         \
  template <class Composite>                                             \
  concept Offers##Name = requires { &Composite::Name; };                 \
  static_assert(!Offers##Name<Repository>, #Name " is store-only");
// The concept is a template, so a missing member makes it false instead of stopping the build.
// Slot operations are skipped, as the composite does have those. The two macros change meaning
// here with no #undef in between, which works only if a list undefines both names when it ends. A
// list takes part in this check only by being included below.
#define NORVA_SLOT_OP NORVA_SKIP_OP
#define NORVA_STORE_ONLY_OP NORVA_NOT_OFFERED
#include "backend/reference/store/operations.inc"
#define NORVA_SLOT_OP NORVA_SKIP_OP
#define NORVA_STORE_ONLY_OP NORVA_NOT_OFFERED
#include "backend/staff/store/operations.inc"
#define NORVA_SLOT_OP NORVA_SKIP_OP
#define NORVA_STORE_ONLY_OP NORVA_NOT_OFFERED
#include "backend/terminal/store/operations.inc"
#define NORVA_SLOT_OP NORVA_SKIP_OP
#define NORVA_STORE_ONLY_OP NORVA_NOT_OFFERED
#include "backend/topology/store/operations.inc"

// One call of a composite operation with sample arguments: the call as the store should record it,
// and the error the composite gave, if any.
struct Call {
  std::string expected;
  // Empty when the operation succeeded.
  std::optional<Error> error;
};

// R, Piece and Params come from the member pointer. Piece is the class that declares the
// operation, which may be a base of Repository, and the call through repo still dispatches
// virtually.
template <class R, class Piece, class... Params, std::size_t... I>
Call CallWithSamples(Repository& repo, const std::string& name, R (Piece::*op)(Params...),
                     std::index_sequence<I...>) {
  // The tuple owns every argument until the call has returned. Reference parameters bind to its
  // elements, so the address described here is the one the store should see. Removing the
  // reference from each type is what makes the tuple hold objects rather than dangling references.
  std::tuple<std::remove_cvref_t<Params>...> values{Sample<std::remove_cvref_t<Params>>(I)...};
  // Built before the call, so nothing an operation does to an argument, such as CreateOrder with
  // its non-const order, can alter the expected text.
  std::string expected = name;
  ((expected += " " + Describe<Params>(std::get<I>(values))), ...);
  // The elements are passed as lvalues, which lets them bind to non-const reference parameters as
  // well.
  R result = (repo.*op)(std::get<I>(values)...);
  // The error is copied out because result ends with this function. Naming std::optional<Error>
  // gives both branches of the conditional a common type.
  return Call{std::move(expected), result ? std::nullopt : std::optional<Error>(result.error())};
}

// A forwarded operation of the composite: the word of its slot, its name and a way to call it.
struct Operation {
  // Serves two checks: it picks the store in FakeStores::ByWord and it begins the message of an
  // empty slot.
  std::string word;
  std::string name;
  // Hides the signature, so operations with different parameters fit into one vector.
  std::function<Call(Repository&)> call;
};

// The lambda keeps its own copies of the name and the member pointer, because it runs long after
// this function has returned. The index sequence numbers the parameters from 0: for GetRole it is
// 0, 1, so the role id becomes the text a1.
template <class R, class Piece, class... Params>
Operation Forwarded(std::string word, std::string name, R (Piece::*op)(Params...)) {
  return Operation{std::move(word), name, [name, op](Repository& repo) {
                     return CallWithSamples(repo, name, op, std::index_sequence_for<Params...>{});
                   }};
}

// Every operation the composite forwards, read off the slots' lists.
std::vector<Operation> ForwardedOperations() {
  std::vector<Operation> out;
  std::string word;
// Reads the current value of word and copies it into the entry, so word must be set before the
// include it belongs to. Taking &Repository::Name also checks at build time that the composite has
// exactly one such operation; an overloaded or ambiguous name would not compile.
#define NORVA_TABLE_OP(R, Name, Params, Args) out.push_back(Forwarded(word, #Name, &Repository::Name));
  word = "checkout";
#define NORVA_SLOT_OP NORVA_TABLE_OP
// Store-only lines must be skipped, since &Repository::Name does not exist for them.
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/sales/checkout/store/operations.inc"
  word = "auth";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/auth/store/operations.inc"
  word = "cash";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/cash/store/operations.inc"
  word = "catalog";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/catalog/store/operations.inc"
  word = "inventory";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/inventory/store/operations.inc"
  word = "kitchen";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/kitchen/store/operations.inc"
  word = "menu";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/menu/store/operations.inc"
  word = "modifier";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/modifier/store/operations.inc"
  word = "order";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/sales/order/store/operations.inc"
  word = "payment";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/payment/store/operations.inc"
  word = "pricing";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/sales/pricing/store/operations.inc"
  word = "recipe";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/recipe/store/operations.inc"
  word = "reference";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/reference/store/operations.inc"
  word = "staff";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/staff/store/operations.inc"
  word = "terminal";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/terminal/store/operations.inc"
  word = "topology";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/topology/store/operations.inc"
  word = "ticket";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/ticket/store/operations.inc"
  word = "checker";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/ticket/checker/store/operations.inc"
  // A further slot needs a block like this one, a fake, and entries in the members, Composite and
  // ByWord of FakeStores. Without the block its operations would simply be absent from the table,
  // and no test would notice.
  word = "delivery";
#define NORVA_SLOT_OP NORVA_TABLE_OP
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/delivery/store/operations.inc"
#undef NORVA_TABLE_OP
  return out;
}

// A fake store in every slot, each found again by its slot's word.
struct FakeStores {
  // Ownership is shared with the composite, so a test can still read the calls and switch the
  // answer after handing the fake over.
  std::shared_ptr<FakeCheckout> checkout = std::make_shared<FakeCheckout>();
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  std::shared_ptr<FakeCash> cash = std::make_shared<FakeCash>();
  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeInventory> inventory = std::make_shared<FakeInventory>();
  std::shared_ptr<FakeKitchen> kitchen = std::make_shared<FakeKitchen>();
  std::shared_ptr<FakeMenu> menu = std::make_shared<FakeMenu>();
  std::shared_ptr<FakeModifier> modifier = std::make_shared<FakeModifier>();
  std::shared_ptr<FakeOrder> order = std::make_shared<FakeOrder>();
  std::shared_ptr<FakePayment> payment = std::make_shared<FakePayment>();
  std::shared_ptr<FakePricing> pricing = std::make_shared<FakePricing>();
  std::shared_ptr<FakeRecipe> recipe = std::make_shared<FakeRecipe>();
  std::shared_ptr<FakeReference> reference = std::make_shared<FakeReference>();
  std::shared_ptr<FakeStaff> staff = std::make_shared<FakeStaff>();
  std::shared_ptr<FakeTerminal> terminal = std::make_shared<FakeTerminal>();
  std::shared_ptr<FakeTopology> topology = std::make_shared<FakeTopology>();
  std::shared_ptr<FakeTicket> ticket = std::make_shared<FakeTicket>();
  std::shared_ptr<FakeChecker> checker = std::make_shared<FakeChecker>();
  std::shared_ptr<FakeDelivery> delivery = std::make_shared<FakeDelivery>();

  // The database handle is null, so the answers can come only from the fakes. Each call builds a
  // new composite over the same fakes.
  std::shared_ptr<Repository> Composite() const {
    return NewRepository(nullptr, WithCheckoutRepository(checkout), WithAuthRepository(auth),
                         WithCashRepository(cash), WithCatalogRepository(catalog),
                         WithInventoryRepository(inventory), WithKitchenRepository(kitchen), WithMenuRepository(menu),
                         WithModifierRepository(modifier), WithOrderRepository(order), WithPaymentRepository(payment),
                         WithPricingRepository(pricing), WithRecipeRepository(recipe),
                         WithReferenceRepository(reference), WithStaffRepository(staff),
                         WithTerminalRepository(terminal), WithTopologyRepository(topology),
                         WithTicketRepository(ticket), WithCheckerRepository(checker),
                         WithDeliveryRepository(delivery));
  }

  // The pointers are borrowed and stay valid while this object lives. The words must equal those
  // set in ForwardedOperations; with a differing word, the store that took the call would be
  // reported as wrongly reached.
  std::vector<std::pair<std::string, Recorder*>> ByWord() const {
    return {{"checkout", checkout.get()}, {"auth", auth.get()},         {"cash", cash.get()},
            {"catalog", catalog.get()},   {"inventory", inventory.get()}, {"kitchen", kitchen.get()},
            {"menu", menu.get()},         {"modifier", modifier.get()}, {"order", order.get()},
            {"payment", payment.get()},   {"pricing", pricing.get()},   {"recipe", recipe.get()},
            {"reference", reference.get()}, {"staff", staff.get()},     {"terminal", terminal.get()},
            {"topology", topology.get()}, {"ticket", ticket.get()},     {"checker", checker.get()},
            {"delivery", delivery.get()}};
  }
};

// No database handle at all: an empty slot runs no statement.
TEST(CompositeRepository, EveryOperationOfAnEmptySlotAnswersNotConfigured) {
  auto repo = NewRepository(nullptr);
  const std::vector<Operation> operations = ForwardedOperations();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(operations.empty());
  for (const Operation& op : operations) {
    const Call first = op.call(*repo);
    const Call second = op.call(*repo);
    // Stops the test here, as the next lines dereference the optional.
    ASSERT_TRUE(first.error.has_value()) << op.name;
    // For the word auth the message is: auth repository is not configured.
    EXPECT_EQ(first.error->message(), op.word + " repository is not configured") << op.name;
    // A plain error: no kind, no cause, and a new value on every call.
    EXPECT_EQ(first.error->kind(), nullptr) << op.name;
    EXPECT_TRUE(first.error->causes().empty()) << op.name;
    // A slot without a store must not look like a record that does not exist.
    EXPECT_FALSE(Is(*first.error, domainerror::kErrNotFound)) << op.name;
    ASSERT_TRUE(second.error.has_value()) << op.name;
    // Both errors come from the same operation, so this compares the identity of the values, not
    // their texts.
    EXPECT_FALSE(first.error->SameAs(*second.error)) << op.name;
  }
}

TEST(CompositeRepository, EveryOperationReachesTheSameNamedOperationOfItsOwnStore) {
  FakeStores fakes;
  auto repo = fakes.Composite();
  for (const Operation& op : ForwardedOperations()) {
    // Emptied before each operation, so the comparison with a one-element list below also proves
    // that the store was called exactly once.
    for (const auto& [word, store] : fakes.ByWord()) store->calls.clear();
    const Call call = op.call(*repo);
    for (const auto& [word, store] : fakes.ByWord()) {
      if (word != op.word) {
        // Catches an operation wired to the wrong slot, even if the right store was called as
        // well.
        EXPECT_TRUE(store->calls.empty()) << op.name << " reached the " << word << " store";
        continue;
      }
      // Once, under its own name, with the same context and arguments in the same order.
      EXPECT_EQ(store->calls, std::vector<std::string>{call.expected}) << op.name;
      // The store's error comes back as the very same value, not rewrapped.
      ASSERT_TRUE(call.error.has_value()) << op.name;
      EXPECT_TRUE(call.error->SameAs(store->failure)) << op.name;
      // The second call shows that a success passes through too. The switch is set back afterwards
      // because the next operation of the same store expects the failure first.
      store->succeed = true;
      EXPECT_FALSE(op.call(*repo).error.has_value()) << op.name;
      store->succeed = false;
    }
  }
}

TEST(CompositeRepository, OptionsApplyInOrderAndFillOnlyTheirOwnSlot) {
  auto staff = std::make_shared<FakeStaff>();
  auto earlier = std::make_shared<FakeStaff>();
  // The earlier store keeps failing, so a success alone already tells which of the two answered.
  staff->succeed = true;
  // The later staff store wins.
  auto repo = NewRepository(nullptr, WithStaffRepository(earlier), WithStaffRepository(staff));
  const Context ctx = Context::Background();
  EXPECT_TRUE(repo->GetRole(ctx, "r").has_value());
  EXPECT_EQ(staff->calls.size(), 1u);
  EXPECT_TRUE(earlier->calls.empty());
  // Filling the staff slot leaves auth and terminal empty, and each still names its own slot in
  // the refusal.
  EXPECT_EQ(testkit::RefusalOf(repo->GetAuthSession(ctx, "s")).message(), "auth repository is not configured");
  EXPECT_EQ(testkit::RefusalOf(repo->GetDevice(ctx, "d")).message(), "terminal repository is not configured");
  // Through the narrow interface of the command pipeline, the same forwarder answers.
  shared::OperatorRepository& operators = *repo;
  EXPECT_TRUE(operators.GetRole(ctx, "r").has_value());
  // The count goes from 1 to 2 on the same fake, so the call through the base reference ended in
  // the same slot.
  EXPECT_EQ(staff->calls.size(), 2u);
}

// The real module stores behind the composite, over one database.
TEST(CompositeRepository, WiredWithTheModuleStores) {
  testkit::MigratedDb fixture;
  // Must come before the reads below, which expect the seeded session, employee and role.
  fixture.SeedSite();
  const auto& db = fixture.db();
  // The handle goes to the composite as well as to each store, because the composite runs SQL of
  // its own, such as the outbox queries.
  auto repo = NewRepository(db, WithAuthRepository(auth::store::NewRepository(db)),
                            WithStaffRepository(staff::store::NewRepository(db)),
                            WithTerminalRepository(terminal::store::NewRepository(db)));
  const Context ctx = Context::Background();
  shared::OperatorRepository& operators = *repo;
  // The three reads follow one chain: the seeded session names the employee, the employee names
  // the role, and the role is active.
  EXPECT_EQ(operators.GetAuthSession(ctx, testkit::kSession)->EmployeeID, testkit::kEmployee);
  EXPECT_EQ(operators.GetEmployee(ctx, testkit::kEmployee)->RoleID, testkit::kRole);
  EXPECT_TRUE(operators.GetRole(ctx, testkit::kRole)->Active);
  // Seeding leaves no node identity. The kind of the error has to survive the way through the
  // composite; the plain error of an empty slot would fail this check.
  EXPECT_TRUE(Is(testkit::RefusalOf(operators.GetEdgeNodeIdentity(ctx)), domainerror::kErrNotFound));
  shared::OutboxSet& outbox = *repo;
  EXPECT_TRUE(Is(testkit::RefusalOf(outbox.GetOutboxByCommandID(ctx, "cmd")), domainerror::kErrNotFound));
  shared::OutboxServiceRepository& service = *repo;
  // value() throws if the count failed, so an error cannot pass for zero.
  EXPECT_EQ(service.CountLocalEvents(ctx).value(), 0);
  // The status is available even with an empty journal and no node identity.
  EXPECT_TRUE(service.GetSyncStatus(ctx).has_value());
}

}  // namespace norva::posstore::repository_test
