/*
 * Checks path escaping: separators, reserved characters, multi-byte names and the punctuation that
 * is kept.
 */
#include "common/platform/dbmigrate/dsn.h"

#include <gtest/gtest.h>

namespace norva::dbmigrate::dsn_test {

TEST(SQLiteDSN, EscapesThePathAsAURLPath) {
  EXPECT_EQ(SQLiteDSN("C:\\pos data\\#1.db"), "file:C:/pos%20data/%231.db?_txlock=immediate");
  EXPECT_EQ(SQLiteDSN("data/pos-edge.db"), "file:data/pos-edge.db?_txlock=immediate");
  // A raw '?' would start the query part, and a raw '%' would read as an escape.
  EXPECT_EQ(SQLiteDSN("a?b%c"), "file:a%3Fb%25c?_txlock=immediate");
  EXPECT_EQ(SQLiteDSN("касса.db"), "file:%D0%BA%D0%B0%D1%81%D1%81%D0%B0.db?_txlock=immediate");
  EXPECT_EQ(SQLiteDSN("~$&+,:;=@_.-"), "file:~$&+,:;=@_.-?_txlock=immediate");
}

}  // namespace norva::dbmigrate::dsn_test
