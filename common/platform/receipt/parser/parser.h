#pragma once
// The receipt template language: plain UTF-8 text, one printable block per line at most, with
// conditional ("{if:key}" ... "{/if}") and repeated ("{each:key}" ... "{/each}") sections that open
// and close on lines of their own or at the ends of a printable line.
//
// A line is one of: empty (one blank line); "---" (a rule across the paper); "{cut}" or
// "{cut:partial}"; "{drawer}"; "{s:N}" (N blank lines, at least 1; more than 255 are 255); "{qr:payload}" or
// "{qr:size=N:payload}" (module size 1 to 8); "{barcode:type:data}"; "{image:base64}"; or text,
// whose tab characters separate columns. Style prefixes may stand in front of a line: "{a:left,right}"
// (column alignments), "{w:auto,10}" (column widths), "{f:double}" (font: normal, double, smaller) and
// "{b}" (bold); "**" around words makes the whole line bold. Value expressions ("{{.key}}",
// "{{.key | money}}") stay in the text for the template engine.

#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/receipt/ir/blocks.h"

namespace norva::receipt {

// The template's top-level blocks in template order, sections as IfBlock and EachBlock holding their
// blocks. Pure: no state between calls, no I/O. The first error ends parsing and no blocks are given;
// errors of a line read "line N: <reason>".
Result<std::vector<Block>> Parse(std::string_view text);

}  // namespace norva::receipt
