#pragma once
// The print-job routes ("/print/jobs", their retries) and the print-routing routes of the site's
// printers, test print, sales points, sections and print routes. The adapter status, discovery and
// printer binding routes come with the printer-adapter link and keep their placeholder.

#include <memory>

#include "backend/pos/api/handler.h"
#include "backend/printing/app/service.h"

namespace norva::posapi {

// Sets the fifteen print handlers over the printing service.
void MountPrintHandlers(Handler& handler, std::shared_ptr<printing::app::Service> prints);

}  // namespace norva::posapi
