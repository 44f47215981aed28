/*
 * Merges the recorded build identity in rising precedence: "unknown" defaults, then the
 * version-control stamp, then each non-empty release value, field by field.
 */
#include "common/platform/buildinfo/buildinfo.h"

#include "common/platform/buildinfo/stamp.h"

namespace norva::buildinfo {

Info Compose(const std::optional<VcsStamp>& stamp, const ReleaseValues& release) {
  Info info{.Revision = "unknown", .Time = "unknown", .Modified = false};
  if (stamp) {
    info.Revision = stamp->Revision;
    info.Time = stamp->Time;
    info.Modified = stamp->Modified == "true";
  }
  if (!release.Revision.empty()) info.Revision = release.Revision;
  if (!release.Time.empty()) info.Time = release.Time;
  // Other non-empty text than "true" clears the flag, even one the stamp had set.
  if (!release.Modified.empty()) info.Modified = release.Modified == "true";
  return info;
}

Info Current() {
  // Composed on the first call and kept for later ones.
  static const Info current = Compose(RecordedVcsStamp(), RecordedReleaseValues());
  return current;
}

}  // namespace norva::buildinfo
