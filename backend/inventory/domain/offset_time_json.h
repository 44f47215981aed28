#pragma once
// The JSON form of an OffsetTime (RFC 3339 text, read with its offset and written back in it) is the
// codec's own. Include this in the .cpp files that decode or encode the stock commands: it brings in
// the JSON library.

#include "backend/inventory/domain/stock_documents.h"
#include "common/platform/json/codec.h"
