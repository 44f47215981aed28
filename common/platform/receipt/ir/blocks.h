#pragma once
// The receipt's intermediate representation: the blocks a template parses into, that the template
// engine fills in and the ESC/POS encoder prints. Every block is exactly one record of the closed
// family `Block`; lists keep the order of the template.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace norva::receipt {

// "left", "right" or "center".
using Alignment = std::string;
inline constexpr char kAlignLeft[] = "left";
inline constexpr char kAlignRight[] = "right";
inline constexpr char kAlignCenter[] = "center";

// "normal", "double" or "smaller".
using Font = std::string;
inline constexpr char kFontNormal[] = "normal";
inline constexpr char kFontDouble[] = "double";
inline constexpr char kFontSmaller[] = "smaller";

// The barcode types a template may name, lower case.
inline constexpr const char* kBarcodeTypes[] = {"code39", "ean13", "ean8", "upca", "upce", "itf", "codabar"};

// The most empty lines one spacing block feeds; the parser refuses a larger count and the encoder
// feeds no more.
inline constexpr int kMaxSpaceLines = 255;
// The widest column a template may fix, in characters (wider than any receipt printer's line).
inline constexpr int kMaxColumnWidth = 255;

struct Column {
  std::string Text;  // UTF-8; may still hold value expressions
  int Width = 0;     // characters; 0 = automatic
  receipt::Alignment Align = kAlignLeft;
  bool operator==(const Column&) const = default;
};

struct TextLine {
  std::vector<Column> Columns;
  bool operator==(const TextLine&) const = default;
};

struct TextBlock {
  std::vector<TextLine> Lines;
  receipt::Alignment Alignment = kAlignLeft;
  receipt::Font Font = kFontNormal;
  bool Bold = false;
  bool operator==(const TextBlock&) const = default;
};

struct RuleBlock {
  bool operator==(const RuleBlock&) const = default;
};

struct SpaceBlock {
  int Lines = 1;
  bool operator==(const SpaceBlock&) const = default;
};

struct CutBlock {
  bool Partial = false;
  bool operator==(const CutBlock&) const = default;
};

struct DrawerBlock {
  bool operator==(const DrawerBlock&) const = default;
};

struct QRBlock {
  std::string Payload;
  int Size = 0;  // module size 1 to 8; 0 = the encoder's default
  int Model = 2;
  bool operator==(const QRBlock&) const = default;
};

struct BarcodeBlock {
  std::string Type;  // one of kBarcodeTypes
  std::string Data;
  bool HRI = true;  // print the human-readable characters
  bool operator==(const BarcodeBlock&) const = default;
};

struct ImageBlock {
  std::string Data;  // raster bytes, rows top to bottom, Width / 8 bytes per row
  int Width = 0;     // pixels
  int Height = 0;    // pixels
  bool operator==(const ImageBlock&) const = default;
};

struct IfBlock;
struct EachBlock;

using Block = std::variant<TextBlock, RuleBlock, SpaceBlock, CutBlock, DrawerBlock, QRBlock, BarcodeBlock, ImageBlock,
                           IfBlock, EachBlock>;

// A conditional section: its blocks print when the data key's value is truthy.
struct IfBlock {
  std::string Expr;
  std::vector<Block> Blocks;
  bool operator==(const IfBlock&) const = default;
};

// A repeated section: its blocks print once per item of the list under the data key.
struct EachBlock {
  std::string Key;
  std::vector<Block> Blocks;
  bool operator==(const EachBlock&) const = default;
};

}  // namespace norva::receipt
