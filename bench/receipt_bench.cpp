// The whole road of a receipt from its template and print context to printer bytes: a 44-line check
// template with 30 order lines at 48 characters per line in CP866 (Cyrillic names, modifiers, taxes,
// a discount, a fee, money formatting, a QR code). The budget is 100 µs per check; the cost should
// grow linearly with the order lines (BM_ReceiptCheckToEscPos over 10 to 300 lines, fitted to O(N)).
// The stage benchmarks show where the time goes: parsing, filling in (parse included) and encoding.

#include <benchmark/benchmark.h>

#include <string>

#include "common/platform/receipt/engine/engine.h"
#include "common/platform/receipt/engine/print_context.h"
#include "common/platform/receipt/escpos/escpos.h"
#include "common/platform/receipt/parser/parser.h"

namespace norva::receipt::receipt_bench {

using engine::PrecheckPrintContext;

// The adjacent literals join into one string, so each template line needs its own \n. A \t parts
// the columns, and their number must agree with the {a:} and {w:} lists of the line: the order
// line has three. Names inside {each} belong to the current element, so {{.name}} is the dish in
// the outer loop and the modifier in the inner one.
const char kCheckTemplate[] =
    "{a:center}{f:double}**{{.restaurant_name}}**\n"
    "{a:center}{{.restaurant_address}}\n"
    "{if:is_copy}\n"
    "{a:center}{b}{{.copy_marker}}\n"
    "{/if}\n"
    "---\n"
    "{a:left,right}Чек №{{.precheck_number}}\tСмена {{.shift_number}}\n"
    "{a:left,right}Кассир\t{{.cashier_name}}\n"
    "{a:left,right}Дата\t{{.business_date}}\n"
    "{a:left,right}Открыт\t{{.opened_at}}\n"
    "---\n"
    "{each:lines}\n"
    "{if:guest_label}\n"
    "{b}{{.guest_label}}\n"
    "{/if}\n"
    "{w:auto,4,12}{a:left,right,right}{{.name}}\t{{.quantity}}\t{{.total_minor | money}}\n"
    "{each:modifiers}\n"
    "{w:auto,12}{a:left,right}  + {{.name}}\t{{.price_minor | money}}\n"
    "{/each}\n"
    "{/each}\n"
    "---\n"
    "{w:auto,14}{a:left,right}Подытог\t{{.subtotal_minor | money}}\n"
    "{if:discount_total_minor}\n"
    "{w:auto,14}{a:left,right}Скидка\t-{{.discount_total_minor | money}}\n"
    "{/if}\n"
    "{each:discounts}\n"
    "{w:auto,14}{a:left,right}  {{.name}}\t{{.amount_minor | money}}\n"
    "{/each}\n"
    "{if:surcharge_total_minor}\n"
    "{w:auto,14}{a:left,right}Надбавка\t{{.surcharge_total_minor | money}}\n"
    "{/if}\n"
    "{each:named_fees}\n"
    "{w:auto,14}{a:left,right}  {{.name}}\t{{.amount_minor | money}}\n"
    "{/each}\n"
    "{each:taxes}\n"
    "{w:auto,14}{a:left,right}{{.name}} с {{.base_minor | money}}\t{{.amount_minor | money}}\n"
    "{/each}\n"
    "---\n"
    "{f:double}{a:left,right}**ИТОГО**\t**{{.total_minor | money}}**\n"
    "{s:1}\n"
    "{a:center}Напечатан {{.printed_at}}\n"
    "{a:center}Спасибо!\n"
    "{qr:size=4:CHK-{{.precheck_number}}}\n"
    "{s:3}\n"
    "{cut}\n";

// Builds a check whose sums agree with its lines, the same for the same line_count. For one line:
// 45000 plus the 5000 modifier is a subtotal of 50000, the discount is 5000, the surcharge 20000
// and the total 65000.
PrecheckPrintContext Check(int line_count) {
  PrecheckPrintContext c;
  c.RestaurantName = "Кафе «Север»";
  c.CashierName = "Анна Петрова";
  c.ShiftNumber = 12;
  c.BusinessDate = "2025-03-05";
  c.OpenedAt = "05.03.2025 09:00:00";
  c.PrecheckNumber = "41";
  c.PrintedAt = "05.03.2025 14:07:09";
  c.CurrencyCode = "RUB";
  // With two minor digits, 45000 stands for 450.00.
  c.CurrencyMinorUnitDigits = 2;
  c.CurrencySymbol = "₽";
  std::int64_t subtotal = 0;
  for (int i = 0; i < line_count; ++i) {
    engine::PrecheckLine line;
    line.Name = "Борщ с пампушками №" + std::to_string(i + 1);
    // A guest label opens every tenth line, so 30 lines carry three; the empty string elsewhere
    // leaves the template's {if:guest_label} part out.
    line.GuestLabel = i % 10 == 0 ? "Гость " + std::to_string(i / 10 + 1) : "";
    // Quantities cycle through 1, 2, 3 while the price climbs by 150, so the amounts differ: the
    // second line is 2 × 45150 = 90300.
    line.Quantity = 1 + i % 3;
    line.UnitPriceMinor = 45000 + i * 150;
    line.TotalMinor = line.Quantity * line.UnitPriceMinor;
    line.Modifiers = {engine::PrecheckModifier{"Сметана", 5000}};
    // The modifier is counted once per line, whatever the quantity, and must match the price given
    // to it above.
    subtotal += line.TotalMinor + 5000;
    c.Lines.push_back(std::move(line));
  }
  c.SubtotalMinor = subtotal;
  c.DiscountTotalMinor = subtotal / 10;
  c.SurchargeTotalMinor = 20000;
  // A sixth is the 20% tax contained in a tax-inclusive amount (20/120). It is therefore not added
  // to the total below. Integer division drops the remainder: 50000 gives 8333.
  c.TaxTotalMinor = subtotal / 6;
  c.TotalMinor = subtotal - c.DiscountTotalMinor + c.SurchargeTotalMinor;
  // The single discount and the single fee repeat the two totals above, so a change to one side
  // needs the same change to the other.
  c.Discounts = {engine::DiscountComponent{"Скидка постоянного гостя", c.DiscountTotalMinor}};
  c.NamedFees = {engine::NamedFeeComponent{"Обслуживание 10%", 20000}};
  c.Taxes = {engine::TaxComponent{"НДС 20%", subtotal, subtotal / 6}, engine::TaxComponent{"НДС 0%", 0, 0}};
  return c;
}

// Both encoding benchmarks share these options, which keeps their times comparable.
const escpos::RenderOptions kPrinter{.CPL = 48, .PaperCutType = "partial", .Codepage = "cp866"};

// The context is built before the loop, so only rendering and encoding are timed. The template is
// parsed again for every check, since Render takes its text.
void BM_ReceiptCheckToEscPos(benchmark::State& state) {
  const PrecheckPrintContext check = Check(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto blocks = engine::Render(kCheckTemplate, check);
    auto printed = escpos::Render(*blocks, kPrinter);
    bytes = printed->size();
    benchmark::DoNotOptimize(printed);
  }
  // The fit needs N, here the number of order lines; the template's fixed part shows up as a
  // constant cost.
  state.SetComplexityN(state.range(0));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReceiptCheckToEscPos)
    ->Arg(30)
    ->Arg(10)
    ->Arg(100)
    ->Arg(300)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

void BM_ReceiptParseCheckTemplate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Parse(kCheckTemplate));
}
BENCHMARK(BM_ReceiptParseCheckTemplate)->Unit(benchmark::kMicrosecond);

void BM_ReceiptFillCheck30(benchmark::State& state) {
  const PrecheckPrintContext check = Check(30);
  for (auto _ : state) benchmark::DoNotOptimize(engine::Render(kCheckTemplate, check));
}
BENCHMARK(BM_ReceiptFillCheck30)->Unit(benchmark::kMicrosecond);

// The blocks are rendered once, outside the loop, leaving only the encoder in the measurement.
// With the same 30 lines, this time and that of BM_ReceiptFillCheck30 should roughly add up to the
// full run at 30.
void BM_ReceiptEncodeCheck30(benchmark::State& state) {
  const PrecheckPrintContext check = Check(30);
  const auto blocks = engine::Render(kCheckTemplate, check);
  for (auto _ : state) benchmark::DoNotOptimize(escpos::Render(*blocks, kPrinter));
}
BENCHMARK(BM_ReceiptEncodeCheck30)->Unit(benchmark::kMicrosecond);

}  // namespace norva::receipt::receipt_bench
