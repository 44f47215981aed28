#pragma once
// For tests of the printing service: the print test site (print_site_fixture.h) on a migrated database
// with node-1 paired and its sync producer, the composite over the stores the service reads, a fixed
// clock and a sequence of ids; and the service made over them, the site's session policy filled in.

#include <memory>
#include <utility>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/printing/app/service.h"
#include "backend/printing/testing/print_site_fixture.h"
#include "backend/printing/store/repository.h"
#include "backend/topology/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::printing::app::testsupport {

struct PrintServiceSite {
  explicit PrintServiceSite(Time now) : clock(std::make_shared<clock::FixedClock>(now)) {
    db.SeedPairedSite();
    db.Exec(testkit::kSyncProducerSQL);
    db.Exec(testkit::kDiningSeedSQL);
    db.Exec(print_test_site::kPrintSiteSQL);
  }

  // The service over the site; settings.Sessions is the site session's policy.
  std::shared_ptr<Service> Build(ServiceSettings settings) const {
    settings.Sessions = testkit::SiteTestSessions(clock);
    return NewService({repo, tx, ids, clock}, std::move(settings));
  }

  testkit::MigratedDb db;
  std::shared_ptr<sqlite::TxManager> tx = std::make_shared<sqlite::TxManager>(db.db());
  std::shared_ptr<posstore::Repository> repo = testkit::NewSiteTestRepository(
      db.db(), posstore::WithTopologyRepository(topology::store::NewRepository(db.db())),
      posstore::WithPrintRepository(store::NewRepository(db.db(), tx)));
  std::shared_ptr<clock::FixedClock> clock;
  std::shared_ptr<idgen::SequenceGenerator> ids = std::make_shared<idgen::SequenceGenerator>();
};

}  // namespace norva::printing::app::testsupport
