#pragma once
// The JSON codec of the schedule records (their tables are in schedule.h, those of the weekly intervals
// and date exceptions they hold beside the pricing domain's records) with the pricing domain's settings
// codecs. Include in .cpp files only: it brings in the JSON library.

#include "backend/delivery/domain/schedule.h"
#include "backend/sales/pricing/domain/codec.h"
#include "common/platform/json/codec.h"
