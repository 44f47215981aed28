/*
 * Tests for the receipt engine: a template and a document go into Render, and the blocks or the
 * error that come back are compared with the expected ones. Documents are either Data trees built
 * with Map, List, Text and Int, or print contexts with some or all members filled in. Lines
 * flattens text blocks into plain strings, and RenderLines joins rendering and flattening for
 * templates that must succeed. Cases that differ only in their values run as parameterised tables,
 * each case reaching its test through GetParam.
 */
#include "common/platform/receipt/engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/platform/receipt/engine/print_context.h"
#include "common/platform/receipt/parser/parser.h"

namespace norva::receipt::engine::engine_test {

// The text of every column of every text block, one entry per printed line, columns joined by "|".
std::vector<std::string> Lines(const std::vector<Block>& blocks) {
  std::vector<std::string> out;
  for (const Block& b : blocks) {
    const auto* text = std::get_if<TextBlock>(&b);
    // Blocks without text, such as cuts, QR codes and barcodes, are passed over, so equal Lines
    // say nothing about them. Tests that care about those compare the blocks themselves.
    if (text == nullptr) continue;
    for (const TextLine& line : text->Lines) {
      std::string joined;
      for (std::size_t i = 0; i < line.Columns.size(); ++i) joined += (i ? "|" : "") + line.Columns[i].Text;
      out.push_back(joined);
    }
  }
  return out;
}

// Renders and flattens in one go. A failed render is recorded with ADD_FAILURE, because the ASSERT
// macros need a function that returns void, and the empty list lets the caller carry on. A test
// that expects no lines at all therefore still fails when its template is refused.
std::vector<std::string> RenderLines(std::string_view tmpl, const Data& data) {
  auto blocks = Render(tmpl, data);
  if (!blocks) {
    ADD_FAILURE() << blocks.error().message();
    return {};
  }
  return Lines(*blocks);
}

// Short builders for document trees. Int takes std::int64_t so that a literal such as 2 arrives as
// a signed 64-bit value; the tables write booleans, floats, unsigned and absent values as
// Data{...} directly.
Data Map(DataMap m) { return Data{std::move(m)}; }
Data List(DataList l) { return Data{std::move(l)}; }
Data Text(std::string s) { return Data{std::move(s)}; }
Data Int(std::int64_t v) { return Data{v}; }

// --- the key rule over the print contexts' field tables

// Gives every member of the record a value of its own, so no two members print alike.
template <class Record>
Record Distinct() {
  Record r{};
  int n = 0;
  // std::apply unpacks the field table, and the comma fold calls the inner lambda once per field
  // in table order. The null pointer passed to NorvaJsonFields carries just the record type.
  std::apply(
      [&](const auto&... field) {
        (([&] {
           auto& m = r.*(field.member);
           using M = std::decay_t<decltype(m)>;
           // Counted for every field, whatever its type, so a number shows its place in the table:
           // Quantity is the third field of PrecheckLine and gets 1003.
           ++n;
           if constexpr (std::is_same_v<M, std::string>) {
             m = std::string(field.member_name) + "-value";
           } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
             m = std::string(field.member_name) + "-value";
           } else if constexpr (std::is_same_v<M, bool>) {
             m = true;
           } else if constexpr (std::is_same_v<M, std::optional<int>>) {
             // This also fills CurrencyMinorUnitDigits, which becomes 1017 in
             // PrecheckPrintContext. That is far outside what the money pipe accepts, but does no
             // harm here because the templates built from these records use no pipe.
             m = 1000 + n;
           } else if constexpr (std::is_integral_v<M>) {
             m = 1000 + n;
           } else {
             // Any type not matched above must be a list with resize, or this does not compile.
             // The items have to exist: an empty list would print no lines, and the check for
             // output would fail.
             m.resize(2);  // a list: two default items
           }
         }()),
         ...);
      },
      NorvaJsonFields(static_cast<const Record*>(nullptr)));
  return r;
}

// Walks the field table of one record and, for each field, renders two small templates that differ
// only in the key: the member name in one, the JSON key in the other. An ASSERT inside the lambda
// leaves only that lambda call, so the remaining fields are still checked after a failure.
template <class Record>
void ExpectBothKeysPrintAlike() {
  const Record record = Distinct<Record>();
  std::apply(
      [&](const auto&... field) {
        (([&] {
           using M = std::decay_t<decltype(record.*(field.member))>;
           const std::string member = field.member_name;
           const std::string key = field.name;
           std::string by_member, by_key;
           // Single values are printed by an expression. Everything else is taken to be a list and
           // is repeated with a section, since an expression is not how a list prints.
           if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>> ||
                         std::is_arithmetic_v<M> || std::is_same_v<M, std::optional<int>>) {
             by_member = "{{." + member + "}}";
             by_key = "{{." + key + "}}";
           } else {
             // The body is fixed text, so for a list the comparison is about the number of
             // repeats: two default items give two "item" lines under either key.
             by_member = "{each:" + member + "}\nitem\n{/each}";
             by_key = "{each:" + key + "}\nitem\n{/each}";
           }
           auto a = Render(by_member, record);
           auto b = Render(by_key, record);
           ASSERT_TRUE(a.has_value() && b.has_value()) << member;
           EXPECT_EQ(Lines(*a), Lines(*b)) << member << " / " << key;
           // Equality alone would also hold if neither key were known: an unknown key prints an
           // empty text in an expression and no lines in a section. These two checks rule that
           // out, and the first must come before front(), which is undefined on an empty vector.
           ASSERT_FALSE(Lines(*a).empty()) << member;
           EXPECT_FALSE(Lines(*a).front().empty()) << member << " printed nothing";
         }()),
         ...);
      },
      NorvaJsonFields(static_cast<const Record*>(nullptr)));
}

// A member added to the field table of a listed record is covered without a change here, while a
// new record type needs a line of its own.
TEST(KeyRule, EveryContextMemberPrintsAlikeUnderItsNameAndItsJSONKey) {
  ExpectBothKeysPrintAlike<PrecheckPrintContext>();
  ExpectBothKeysPrintAlike<PrecheckLine>();
  ExpectBothKeysPrintAlike<TaxComponent>();
  ExpectBothKeysPrintAlike<ServiceTicketPrintContext>();
  ExpectBothKeysPrintAlike<KitchenServicePrintContext>();
  ExpectBothKeysPrintAlike<KitchenServicePrintLine>();
  ExpectBothKeysPrintAlike<CashSessionReportPrintContext>();
  ExpectBothKeysPrintAlike<CashSessionReportPaymentLine>();
  ExpectBothKeysPrintAlike<CashSessionReportDrawerLine>();
}

TEST(KeyRule, ListItemsAreScopesByBothNames) {
  // The template mixes the two kinds of key on purpose, for the list as well as for the members of
  // its items. The first section runs through both items before the second one starts, which gives
  // the order of the four lines.
  PrecheckPrintContext c;
  c.Lines = {PrecheckLine{.Name = "Tea", .Quantity = 2}, PrecheckLine{.Name = "Cake", .Quantity = 1}};
  auto blocks = Render("{each:lines}\n{{.Name}} x{{.quantity}}\n{/each}\n{each:Lines}\n{{.name}}\n{/each}", c);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message();
  EXPECT_EQ(Lines(*blocks), (std::vector<std::string>{"Tea x2", "Cake x1", "Tea", "Cake"}));
}

TEST(KeyRule, AnAbsentOptionalMemberIsAKeyWithNoValue) {
  ServiceTicketPrintContext t;  // no validity date
  t.ValidityDateLocal.reset();
  // The brackets make the empty value visible as "[]", and the condition on the same key must
  // leave its body out. Neither use of the key may fail the render.
  auto blocks = Render("[{{.validity_date_local}}]\n{if:validity_date_local}\nhas date\n{/if}", t);
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(Lines(*blocks), std::vector<std::string>{"[]"});
}

// --- lookup through the stack of scopes

TEST(Lookup, InnerScopeHidesOuterEvenWithAnAbsentValue) {
  // The three items cover the three outcomes for x. The first holds the key without a value, and
  // the search stops there and prints nothing; the second holds its own value; the third lacks the
  // key, so the search goes on to the document and finds "outer".
  const Data doc = Map({{"x", Text("outer")},
                        {"currency_minor_unit_digits", Int(2)},
                        {"items", List({Map({{"x", Data{}}}), Map({{"x", Text("inner")}}), Map({})})}});
  EXPECT_EQ(RenderLines("{each:items}\n[{{.x}}]\n{/each}", doc),
            (std::vector<std::string>{"[]", "[inner]", "[outer]"}));
  // A key only the document holds is still found inside the section.
  EXPECT_EQ(RenderLines("{each:items}\n{{.currency_minor_unit_digits}}\n{/each}", doc),
            (std::vector<std::string>{"2", "2", "2"}));
}

TEST(Lookup, KeysAreTrimmedAndCaseMatters) {
  // The blanks in "{if: a }" are dropped before the lookup, so the section is shown. The two keys
  // differ only in case, and the body must print the value of "A", which is "y".
  const Data doc = Map({{"a", Text("x")}, {"A", Text("y")}});
  EXPECT_EQ(RenderLines("{if: a }\n{{.A}}\n{/if}", doc), std::vector<std::string>{"y"});
}

struct TruthCase {
  // Becomes part of the test name, so it has to be unique in its table and made of letters, digits
  // and underscores, as GoogleTest requires.
  const char* name;
  Data value;
  bool truthy;
};

class TruthTable : public ::testing::TestWithParam<TruthCase> {};

TEST_P(TruthTable, DecidesTheSection) {
  const TruthCase& c = GetParam();
  const Data doc = Map({{"k", c.value}});
  // The body is a single line, so the number of printed lines is the truth value itself.
  EXPECT_EQ(RenderLines("{if:k}\nshown\n{/if}", doc).size(), c.truthy ? 1u : 0u);
}

// Blank text counts as false, but text with a letter between blanks as true. For lists and scopes
// only emptiness matters: a list whose one item is 0 is true, although 0 by itself is false.
INSTANTIATE_TEST_SUITE_P(Values, TruthTable,
                         ::testing::Values(TruthCase{"blank_text", Text("  \t"), false},
                                           TruthCase{"zero", Int(0), false}, TruthCase{"false", Data{false}, false},
                                           TruthCase{"empty_list", List({}), false}, TruthCase{"absent", Data{}, false},
                                           TruthCase{"empty_scope", Map({}), false},
                                           TruthCase{"letter_between_blanks", Text(" a "), true},
                                           TruthCase{"minus_one", Int(-1), true}, TruthCase{"true", Data{true}, true},
                                           TruthCase{"one_item", List({Int(0)}), true},
                                           TruthCase{"float_half", Data{0.5}, true},
                                           TruthCase{"scope_with_a_key", Map({{"a", Int(0)}}), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Each, RepeatsPerItemInOrderWithEachItemsOwnValues) {
  // The tab in the body splits each line into two columns, which Lines joins again as "a|a!".
  const Data doc = Map({{"rows", List({Map({{"n", Text("a")}}), Map({{"n", Text("b")}}), Map({{"n", Text("c")}})})}});
  EXPECT_EQ(RenderLines("{each:rows}\n{{.n}}\t{{.n}}!\n{/each}", doc),
            (std::vector<std::string>{"a|a!", "b|b!", "c|c!"}));
}

TEST(Each, ItemsThatAreNotScopesPrintThroughValue) {
  // An item without keys of its own answers to "value", whether it is text or a number. The key
  // "none" in the second template is not in the document at all, and its section prints nothing
  // instead of failing.
  const Data doc =
      Map({{"names", List({Text("x"), Int(7)})}, {"t", Text("abc")}, {"n", Int(3)}, {"m", Map({{"a", Int(1)}})}});
  EXPECT_EQ(RenderLines("{each:names}\n{{.value}}\n{/each}", doc), (std::vector<std::string>{"x", "7"}));
  // A text, a number or a nested scope is not a list.
  EXPECT_TRUE(
      RenderLines("{each:t}\nx\n{/each}\n{each:n}\nx\n{/each}\n{each:m}\nx\n{/each}\n{each:none}\nx\n{/each}", doc)
          .empty());
}

// --- value expressions

struct ExpressionCase {
  const char* name;
  std::string tmpl;
  std::string want;
};

class ExpressionTable : public ::testing::TestWithParam<ExpressionCase> {};

TEST_P(ExpressionTable, FillsOrKeepsTheText) {
  const ExpressionCase& c = GetParam();
  // One document serves the whole table. The value 1e21 is above the 64-bit integer range, and u
  // is the largest unsigned 64-bit value, so neither can pass through a signed integer. The
  // currency symbol is padded with blanks, yet the money case expects just one blank before it.
  const Data doc = Map({{"a", Text("A")},
                        {"amount", Int(123456)},
                        {"f", Data{0.1}},
                        {"big", Data{1e21}},
                        {"t", Data{true}},
                        {"u", Data{std::uint64_t{18446744073709551615u}}},
                        {"currency_minor_unit_digits", Int(2)},
                        {"currency_symbol", Text(" ₽ ")}});
  EXPECT_EQ(RenderLines(c.tmpl, doc), std::vector<std::string>{c.want});
}

// Braces that do not form a valid expression stay in the text as they were written, with no error.
// A well-formed expression with an unknown key prints nothing instead. In "{{{.a}}}" the inner
// pair is filled and the outer braces remain, giving "{A}".
INSTANTIATE_TEST_SUITE_P(
    Texts, ExpressionTable,
    ::testing::Values(ExpressionCase{"plain", "x{{.a}}y", "xAy"}, ExpressionCase{"blanks_inside", "{{ \f.a  }}", "A"},
                      ExpressionCase{"blanks_around_pipe", "{{ .amount |  money }}", "1 234,56 ₽"},
                      ExpressionCase{"blank_after_dot_is_literal", "{{. a}}", "{{. a}}"},
                      ExpressionCase{"no_dot_is_literal", "{{a}}", "{{a}}"},
                      ExpressionCase{"dotted_key_is_literal", "{{.a.b}}", "{{.a.b}}"},
                      ExpressionCase{"two_pipes_are_literal", "{{.amount|money|money}}", "{{.amount|money|money}}"},
                      ExpressionCase{"triple_brace_fills_inner", "{{{.a}}}", "{A}"},
                      ExpressionCase{"unknown_key_is_empty", "[{{.nope}}]", "[]"},
                      ExpressionCase{"boolean", "{{.t}}", "true"}, ExpressionCase{"float_shortest", "{{.f}}", "0.1"},
                      ExpressionCase{"float_never_scientific", "{{.big}}", "1000000000000000000000"},
                      ExpressionCase{"unsigned_64", "{{.u}}", "18446744073709551615"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Expressions, FilledInValuesNeverActAsSyntax) {
  // The value holds bold marks, a tab, a cut and a closing tag. If filled-in text were parsed, it
  // would bring a second column, bold type, a cut block or an error; the checks below expect one
  // plain column with the text unchanged.
  const Data doc = Map({{"v", Text("**x**\t{cut}{/if}")}});
  auto blocks = Render("{{.v}}", doc);
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 1u);
  const auto& text = std::get<TextBlock>(blocks->front());
  ASSERT_EQ(text.Lines.front().Columns.size(), 1u);
  EXPECT_EQ(text.Lines.front().Columns.front().Text, "**x**\t{cut}{/if}");
  EXPECT_FALSE(text.Bold);
}

TEST(Expressions, QRPayloadAndBarcodeDataAreFilledIn) {
  const Data doc = Map({{"q", Text("NVT1:abc")}, {"code", Text("4006381333931")}});
  // In "}}}" the first two braces end the expression and the third ends the directive. The
  // template gives neither the last value of the QR block, 2, nor the true of the barcode block,
  // so both come from defaults.
  auto blocks = Render("{qr:size=4:{{.q}}}\n{barcode:ean13:{{.code}}}", doc);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message();
  EXPECT_EQ(*blocks, (std::vector<Block>{QRBlock{"NVT1:abc", 4, 2}, BarcodeBlock{"ean13", "4006381333931", true}}));
}

TEST(Render, ATemplateWithoutExpressionsRendersAsItParses) {
  // The expected blocks come from Parse and not from a written list, so this test follows changes
  // in the parser and checks only that Render adds nothing of its own.
  const std::string tmpl = "{a:center}{f:double}Cafe\n---\n{w:auto,8}{a:left,right}Tea\t1,50\n{s:2}\n{cut}\n{drawer}";
  auto parsed = Parse(tmpl);
  auto rendered = Render(tmpl, Map({}));
  ASSERT_TRUE(parsed.has_value() && rendered.has_value());
  EXPECT_EQ(*rendered, *parsed);
}

TEST(Render, ParseErrorsComeBackUnchanged) {
  // The message still counts lines of the template, and "{x}" stands on its second line.
  auto r = Render("ok\n{x}", Map({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "line 2: unknown directive");
}

// --- money

struct MoneyCase {
  // Counted in minor units, so 123456 with two digits is 1234 whole units and 56 hundredths. This
  // table has no name generator, and GoogleTest numbers its cases from 0.
  std::int64_t amount;
  int digits;
  std::string symbol;
  std::string want;
};

class MoneyTable : public ::testing::TestWithParam<MoneyCase> {};

TEST_P(MoneyTable, Formats) {
  const MoneyCase& c = GetParam();
  EXPECT_EQ(FormatMoneyMinorWithProfile(c.amount, c.digits, c.symbol), c.want);
}

// The fraction is padded to the full number of digits: -5 with two digits is "-0,05", where the
// sign stays although the whole part is 0. A blank symbol leaves no trailing blank, and -1 digits
// print like 0 digits. The smallest 64-bit value is included because it has no positive
// counterpart, so negating it as a signed integer would overflow.
INSTANTIATE_TEST_SUITE_P(
    Amounts, MoneyTable,
    ::testing::Values(MoneyCase{123456, 2, "₽", "1 234,56 ₽"}, MoneyCase{-5, 2, "", "-0,05"},
                      MoneyCase{100000000, 0, "KZT", "100 000 000 KZT"}, MoneyCase{7, 3, "", "0,007"},
                      MoneyCase{999, 0, "", "999"}, MoneyCase{1000, 0, "", "1 000"},
                      MoneyCase{-1234567, 2, "", "-12 345,67"}, MoneyCase{0, 2, " ", "0,00"},
                      MoneyCase{123456, 0, "", "123 456"}, MoneyCase{5, -1, "", "5"},
                      MoneyCase{std::numeric_limits<std::int64_t>::min(), 2, "", "-92 233 720 368 547 758,08"}));

struct MoneyPipeCase {
  const char* name;
  DataMap doc;
  std::string want_text;   // when it renders
  // A non-empty text here selects the failing branch of the test; want_text is then not looked at.
  std::string want_error;  // when it fails
};

class MoneyPipeTable : public ::testing::TestWithParam<MoneyPipeCase> {};

TEST_P(MoneyPipeTable, FormatsOrRefuses) {
  const MoneyPipeCase& c = GetParam();
  auto blocks = Render("{{.amount | money}}", Data{c.doc});
  if (!c.want_error.empty()) {
    ASSERT_FALSE(blocks.has_value());
    EXPECT_EQ(blocks.error().message(), c.want_error);
    return;
  }
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message();
  EXPECT_EQ(Lines(*blocks), std::vector<std::string>{c.want_text});
}

// The same message is expected for three causes: digits that are absent, out of range or given as
// text.
const char kDigitsError[] = "money pipe requires currency_minor_unit_digits between 0 and 4";

// Zero digits and an empty symbol are valid values, while an absent one is refused. A float amount
// passes only when it is whole, so 1500.0 prints and 1500.5 fails, and digits held as text are not
// converted. The last amount, 2 to the power 63, is one more than a signed 64-bit integer can
// hold.
INSTANTIATE_TEST_SUITE_P(
    Pipes, MoneyPipeTable,
    ::testing::Values(
        MoneyPipeCase{
            "ruble",
            {{"amount", Int(123456)}, {"currency_minor_unit_digits", Int(2)}, {"currency_symbol", Text("₽")}},
            "1 234,56 ₽",
            ""},
        MoneyPipeCase{"no_digits_empty_symbol",
                      {{"amount", Int(123456)}, {"currency_minor_unit_digits", Int(0)}, {"currency_symbol", Text("")}},
                      "123 456",
                      ""},
        MoneyPipeCase{"whole_float_amount",
                      {{"amount", Data{1500.0}}, {"currency_minor_unit_digits", Int(0)}, {"currency_symbol", Text("")}},
                      "1 500",
                      ""},
        MoneyPipeCase{"digits_absent", {{"amount", Int(1)}, {"currency_symbol", Text("")}}, "", kDigitsError},
        MoneyPipeCase{"digits_five",
                      {{"amount", Int(1)}, {"currency_minor_unit_digits", Int(5)}, {"currency_symbol", Text("")}},
                      "",
                      kDigitsError},
        MoneyPipeCase{"digits_as_text",
                      {{"amount", Int(1)}, {"currency_minor_unit_digits", Text("2")}, {"currency_symbol", Text("")}},
                      "",
                      kDigitsError},
        MoneyPipeCase{"symbol_absent",
                      {{"amount", Int(1)}, {"currency_minor_unit_digits", Int(2)}},
                      "",
                      "money pipe requires currency_symbol"},
        MoneyPipeCase{"symbol_not_text",
                      {{"amount", Int(1)}, {"currency_minor_unit_digits", Int(2)}, {"currency_symbol", Int(1)}},
                      "",
                      "money pipe requires currency_symbol"},
        MoneyPipeCase{"amount_text_of_digits",
                      {{"amount", Text("100")}, {"currency_minor_unit_digits", Int(2)}, {"currency_symbol", Text("")}},
                      "",
                      "money pipe expects integer minor units for \"amount\""},
        MoneyPipeCase{"amount_missing",
                      {{"currency_minor_unit_digits", Int(2)}, {"currency_symbol", Text("")}},
                      "",
                      "money pipe expects integer minor units for \"amount\""},
        MoneyPipeCase{"amount_fractional_float",
                      {{"amount", Data{1500.5}}, {"currency_minor_unit_digits", Int(2)}, {"currency_symbol", Text("")}},
                      "",
                      "money pipe expects integer minor units for \"amount\""},
        MoneyPipeCase{"amount_beyond_int64",
                      {{"amount", Data{std::uint64_t{1} << 63}},
                       {"currency_minor_unit_digits", Int(2)},
                       {"currency_symbol", Text("")}},
                      "",
                      "money pipe expects integer minor units for \"amount\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MoneyPipe, OnlyTheLowerCaseNameIsAPipe) {
  // The document has no currency keys either, so the expected message also shows that the unknown
  // pipe is reported and not the missing currency profile.
  auto blocks = Render("{{.amount | MONEY}}", Map({{"amount", Int(1)}}));
  ASSERT_FALSE(blocks.has_value());
  EXPECT_EQ(blocks.error().message(), "unsupported template pipe \"MONEY\"");
}

TEST(MoneyPipe, ReadsTheProfileOfTheDocumentInsideASection) {
  PrecheckPrintContext c;
  c.CurrencyMinorUnitDigits = 2;
  c.CurrencySymbol = "₽";
  // The line has an amount but no currency members, so the pipe has to find the digits and the
  // symbol in the enclosing context: 15000 with two digits becomes "150,00 ₽".
  c.Lines = {PrecheckLine{.Name = "Tea", .TotalMinor = 15000}};
  auto blocks = Render("{each:lines}\n{{.name}}\t{{.total_minor | money}}\n{/each}", c);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message();
  EXPECT_EQ(Lines(*blocks), std::vector<std::string>{"Tea|150,00 ₽"});
}

}  // namespace norva::receipt::engine::engine_test

namespace norva::receipt::engine::engine_test {

// Render shares only its read-only tables (the key indexes of the record types, the code pages), built
// on first use from whichever thread comes first.
TEST(Render, ManyThreadsRenderTheSameBlocks) {
  PrecheckPrintContext c;
  c.RestaurantName = "Кафе";
  c.CurrencyMinorUnitDigits = 2;
  c.CurrencySymbol = "₽";
  for (int i = 0; i < 20; ++i)
    c.Lines.push_back(PrecheckLine{.Name = "Чай " + std::to_string(i), .TotalMinor = i * 100});
  const std::string tmpl = "{{.restaurant_name}}\n{each:lines}\n{{.Name}}\t{{.total_minor | money}}\n{/each}";
  // The reference blocks are made before the first thread starts, and the threads then only read
  // them, the context and the template.
  const auto want = Render(tmpl, c);
  ASSERT_TRUE(want.has_value());
  std::vector<std::thread> threads;
  // Worker threads only count differences, and the test checks the total once they are done. The
  // counter is atomic because all eight of them may raise it at the same time.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto got = Render(tmpl, c);
        if (!got || *got != *want) ++mismatches;
      }
    });
  }
  // Joining comes before the count is read and before the locals the threads hold by reference go
  // away. Destroying a std::thread that is still joinable would end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace norva::receipt::engine::engine_test
