/*
 * Runs two transactions through a real SQLite transaction manager, one that succeeds and one that
 * fails, and reads the histogram's count back from the metrics text.
 */
#include "backend/edgeruntime/tx_observer.h"

#include <gtest/gtest.h>

#include "backend/platform/sqlite/open.h"
#include "common/platform/telemetry/telemetry.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::tx_observer_test {

TEST(TelemetryTxObserver, EveryTransactionOfTheManagerIsTimed) {
  testing::TempDir dir;
  auto db = sqlite::OpenWithDriver(dir.File("tx.db"), nullptr);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto started = telemetry::New("test");
  ASSERT_TRUE(started.has_value());
  telemetryTxObserver observer(started->runtime);
  // The manager is given a plain pointer, so the observer is declared first and is destroyed after
  // it.
  sqlite::TxManager tx(*db, &observer);

  ASSERT_TRUE(tx.WithinTx(Context::Background(), [](const Context&) -> Status { return Ok(); }).has_value());
  EXPECT_FALSE(
      tx.WithinTx(Context::Background(), [](const Context&) -> Status { return Fail(Error::New("rolled back")); })
          .has_value());

  const std::string text = started->runtime->MetricsText();
  // One success and one failure make 2: a failed transaction is timed as well.
  EXPECT_NE(text.find("norva_pos_db_transaction_duration_seconds_count{db_system=\"sqlite\"} 2"), std::string::npos)
      << text;
  (void)(*db)->Close();
}

}  // namespace norva::edgeruntime::tx_observer_test
