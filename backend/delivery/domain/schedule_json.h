#pragma once
// The JSON form of the schedule records: their own tables (schedule.h) with those of the weekly
// intervals and date exceptions they hold (the pricing domain's). Include in .cpp files only: it brings
// in the JSON library.

#include "backend/delivery/domain/schedule.h"
#include "backend/sales/pricing/domain/codec.h"
#include "common/platform/json/codec.h"
