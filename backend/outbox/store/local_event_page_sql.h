#pragma once
// The statements of the journal's newest-first page (ListLocalEvents, with and without an event type)
// and of the UI streams' heads after a row (ListLocalEventHeadsAfter), here so that the store's tests
// can read their plans.
//
// The page is read from the indexes instead of sorting the whole log. A created_at in the form the
// store writes ("YYYY-MM-DDTHH:MM:SS" and nothing or a point and one to nine digits, then "Z") begins
// with its instant's second, so between two such rows text order is time order unless they share the
// second. The page is therefore: those rows from the second of the limit-th such row on by text, plus
// the rows in any other form from a floor on (below), ordered as instants and cut to the limit; only
// the keys are sorted, the rows are read for the page alone.
//
// Each branch names its index (INDEXED BY) rather than leaving it to the planner: the regular rows
// come from local_event_log_created_at, or from the event type's index for one type, the others from
// the partial index local_event_log_created_at_irregular, which holds them alone. Any index that
// holds created_at, id and the row number of every row (such as the archive's (aggregate_type,
// aggregate_id, created_at, id)) answers the irregular branch from the index alone, so the planner
// would rather walk it whole than visit the few irregular rows: the page would grow with the journal.
// The form test is written exactly as the partial index states it, since SQLite uses a partial index
// only for a WHERE that contains its term; a statement whose index is missing or no longer matches
// fails to prepare instead of reading another way.

#include "backend/outbox/store/local_event_rows.h"

namespace norva::outbox::store {

// The store's own form of created_at, written as the partial index's WHERE states it (its negation):
// the two must stay the same text.
#define NORVA_OUTBOX_STORE_REGULAR_CREATED_AT                                                     \
  "(created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-5][0-9]Z' " \
  "OR (created_at GLOB "                                                                         \
  "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-5][0-9].[0-9]*Z' "         \
  "AND length(created_at) <= 30 "                                                                \
  "AND substr(created_at, 21, length(created_at) - 21) NOT GLOB '*[^0-9]*'))"
// The irregular rows the page may need, from a floor below the lowest instant key the page can end at
// (?1 is the limit): at least limit rows have a key at or above the limit-th regular row's second,
// and at or above the smallest key of the limit newest irregular rows by text. A text the time parser
// takes begins with its local date and time ("T" or "t" between them), less than a day from its
// instant (offsets stay under 24 hours), so a row whose key reaches a key K that begins with a valid
// date and time has a text from a day before that time on; when only K's date is valid, from the day
// before that date. A text the parser refuses is its own key: from "3" on no parsed key (years up to
// 2261) reaches it, and the rows that do have texts from it on. A bound of another form bounds
// nothing (''). So the branch reads the irregular rows of about a day before the page's end, however
// long the journal.
#define NORVA_OUTBOX_STORE_KEY_FLOOR(K)                                                                       \
  "CASE WHEN " K " >= '3' THEN " K " "                                                                        \
  "WHEN strftime('%Y-%m-%dT%H:%M:%S', substr(" K ", 1, 19)) = substr(" K ", 1, 19) "                          \
  "THEN strftime('%Y-%m-%dT%H:%M:%S', substr(" K ", 1, 19), '-1 day') "                                       \
  "WHEN date(substr(" K ", 1, 10)) = substr(" K ", 1, 10) THEN date(substr(" K ", 1, 10), '-1 day') ELSE '' END"
// The page's row numbers with their created_at and id, newest first by instant, as CTE "page":
// TYPE_FILTER narrows both branches, REGULAR_INDEX gives the regular rows in text order. ?1 is the
// limit.
#define NORVA_OUTBOX_STORE_NEWEST_KEYS(TYPE_FILTER, REGULAR_INDEX)                                         \
  "WITH bound(second) AS (SELECT substr(created_at, 1, 19) FROM local_event_log INDEXED BY " REGULAR_INDEX \
  " WHERE " NORVA_OUTBOX_STORE_REGULAR_CREATED_AT TYPE_FILTER                                              \
  " ORDER BY created_at DESC LIMIT 1 OFFSET ?1 - 1), "                                                     \
  "irregular_floor(text) AS (SELECT max(coalesce((SELECT " NORVA_OUTBOX_STORE_KEY_FLOOR("second")           \
  " FROM bound), ''), coalesce((SELECT " NORVA_OUTBOX_STORE_KEY_FLOOR("k") " FROM (SELECT "                 \
  "min(norva_instant(created_at)) AS k FROM (SELECT created_at FROM local_event_log "                      \
  "INDEXED BY local_event_log_created_at_irregular WHERE NOT " NORVA_OUTBOX_STORE_REGULAR_CREATED_AT        \
  TYPE_FILTER " ORDER BY created_at DESC LIMIT ?1))), ''))), "                                             \
  "page(rid, created_at, id) AS (SELECT rid, created_at, id FROM ("                                        \
  "SELECT rowid AS rid, created_at, id FROM local_event_log INDEXED BY " REGULAR_INDEX                     \
  " WHERE " NORVA_OUTBOX_STORE_REGULAR_CREATED_AT TYPE_FILTER                                              \
  " AND created_at >= coalesce((SELECT second FROM bound), '') "                                           \
  "UNION ALL SELECT rowid AS rid, created_at, id FROM local_event_log "                                    \
  "INDEXED BY local_event_log_created_at_irregular "                                                       \
  "WHERE NOT " NORVA_OUTBOX_STORE_REGULAR_CREATED_AT TYPE_FILTER                                           \
  " AND created_at >= (SELECT text FROM irregular_floor)"                                                  \
  ") ORDER BY norva_instant(created_at) DESC, id DESC LIMIT ?1) "
#define NORVA_OUTBOX_STORE_NEWEST_EVENTS(TYPE_FILTER, REGULAR_INDEX)                                 \
  NORVA_OUTBOX_STORE_NEWEST_KEYS(TYPE_FILTER, REGULAR_INDEX)                                         \
  "SELECT " NORVA_LOCAL_EVENT_COLUMNS " FROM local_event_log WHERE rowid IN (SELECT rid FROM page) " \
  "ORDER BY norva_instant(created_at) DESC, id DESC"

// Every type: ?1 the limit.
inline constexpr char kNewestLocalEventsSQL[] = NORVA_OUTBOX_STORE_NEWEST_EVENTS("", "local_event_log_created_at");
// One type: ?1 the limit, ?2 the event type.
inline constexpr char kNewestLocalEventsOfTypeSQL[] =
    NORVA_OUTBOX_STORE_NEWEST_EVENTS(" AND event_type = ?2", "local_event_log_event_type_created_at");

// The rows after a row number (?1), by row number, at most ?2, with only the head columns of each row,
// which come before its payload: a range of the table's own order, whatever its times say. New events
// take the next row number, so a reader that asks again after the last row it read gets every event
// committed since, those committed while it read included.
inline constexpr char kLocalEventHeadsAfterSQL[] =
    "SELECT rowid, id, event_type, aggregate_id FROM local_event_log WHERE rowid > ?1 ORDER BY rowid LIMIT ?2";

#undef NORVA_OUTBOX_STORE_REGULAR_CREATED_AT
#undef NORVA_OUTBOX_STORE_KEY_FLOOR
#undef NORVA_OUTBOX_STORE_NEWEST_KEYS
#undef NORVA_OUTBOX_STORE_NEWEST_EVENTS

}  // namespace norva::outbox::store
