/*
 * Connects the checker's browser pages to the handler set. The page handler is built from the
 * auth, shift, checker and startup services, and on success each page operation becomes a small
 * forwarding function to it. Mounting has to come before NewRouter, which copies the handler set
 * and puts a placeholder in for each operation still empty at that time.
 */
#include "backend/pos/api/checker_page_handlers.h"

#include <utility>

#include "backend/platform/logging/logging.h"

namespace norva::posapi {

// Each function holds its own shared pointer, so the page handler lives as long as one of them
// does.
void MountCheckerPages(CheckerPages& pages, std::shared_ptr<checker::web::Handler> h) {
  pages.Index = [h](ApiResponseWriter& w, ApiRequest& r) { h->Index(w, r); };
  pages.Login = [h](ApiResponseWriter& w, ApiRequest& r) { h->Login(w, r); };
  pages.OpenShift = [h](ApiResponseWriter& w, ApiRequest& r) { h->OpenShift(w, r); };
  pages.SelectSection = [h](ApiResponseWriter& w, ApiRequest& r) { h->SelectSection(w, r); };
  pages.Confirm = [h](ApiResponseWriter& w, ApiRequest& r) { h->Confirm(w, r); };
  pages.Lock = [h](ApiResponseWriter& w, ApiRequest& r) { h->Lock(w, r); };
  pages.CloseShift = [h](ApiResponseWriter& w, ApiRequest& r) { h->CloseShift(w, r); };
  pages.Assets = [h](ApiResponseWriter& w, ApiRequest& r) { h->Assets(w, r); };
}

void MountCheckerPageHandlers(Handler& handler, CheckerPageServices services) {
  checker::web::CheckerOperations checker_ops = checker::web::CheckerOperationsOf(services.Checker);
  // An empty optional lookup leaves in place whatever CheckerOperationsOf set.
  if (services.GetRestaurant) checker_ops.GetRestaurant = std::move(services.GetRestaurant);
  if (services.GetTicketUnit) checker_ops.GetTicketUnit = std::move(services.GetTicketUnit);
  auto pages = checker::web::New(checker::web::AuthOperationsOf(services.Auth),
                                 checker::web::ShiftOperationsOf(services.Shifts), std::move(checker_ops),
                                 std::move(services.Startup));
  if (pages) {
    MountCheckerPages(handler.checker, *pages);
  } else {
    logging::Default()->Error(Context::Background(), "checker web surface disabled", {{"error", pages.error().message()}});
  }
}

}  // namespace norva::posapi
