#!/usr/bin/env bash
# Checks the include rules of the source tree's layout and prints every include that breaks one:
#   1. the low floors (common/, backend/platform/, backend/outbox/) include no area folder
#      (backend/<area>/ other than platform, outbox, commandkit and migrations), and common/ includes
#      nothing of backend/ at all;
#   2. the outbox's own records, writer and store (backend/outbox/ outside app/ and testing/) include
#      only common/, backend/platform/ and backend/outbox/;
#   3. the command kit (backend/commandkit/) includes, besides the low floors, only the records of the
#      identity it checks (backend/auth/domain, backend/auth/shared, backend/staff/domain,
#      backend/terminal/domain);
#   4. no production file includes test support: the shared test kit (testing/) or any <area>/testing/
#      header; test support lives only in testing/ folders, tests/ and the *_test.cpp files;
#   5. test support headers carry one naming style: no header outside a testing/ folder or tests/ is
#      named *_test_support.h, *_test_site.h, *_test_seed.h or *_test.h.
# Exits 1 when anything breaks a rule, 0 otherwise. Run from anywhere inside the repository, or give
# the repository's root as the first argument.
set -euo pipefail

root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"

violations=0
report() {
  echo "layout: $1"
  violations=$((violations + 1))
}

# Every quoted include of a source file, as "file<TAB>included path".
includes() {
  grep -rnoE --include='*.h' --include='*.cpp' --include='*.inc' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$@" 2>/dev/null |
    sed -E 's/^([^:]+):[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)"/\1\t\2/'
}

is_test_file() {
  case "$1" in
    *_test.cpp | testing/* | */testing/* | tests/* | bench/* | fuzz/*) return 0 ;;
  esac
  return 1
}

# The folders under backend/ that are not areas.
is_area_path() {
  case "$1" in
    backend/platform/* | backend/outbox/* | backend/commandkit/* | backend/migrations/*) return 1 ;;
    backend/*/*) return 0 ;;
  esac
  return 1
}

# 1. The low floors include no area folder.
while IFS=$'\t' read -r file path; do
  case "$file" in
    common/*)
      case "$path" in backend/*) report "$file includes $path (common/ includes nothing of backend/)" ;; esac ;;
    *)
      if is_area_path "$path"; then report "$file includes $path (a low floor includes no area folder)"; fi ;;
  esac
done < <(includes common backend/platform backend/outbox)

# 2. The outbox's records, writer and store stay on the floor.
while IFS=$'\t' read -r file path; do
  case "$file" in backend/outbox/app/* | backend/outbox/testing/*) continue ;; esac
  is_test_file "$file" && continue
  case "$path" in
    backend/outbox/app/* | backend/outbox/testing/*) report "$file includes $path (the outbox floor includes no service or test support)" ;;
    common/* | backend/platform/* | backend/outbox/*) ;;
    *) report "$file includes $path (the outbox floor includes only common/, backend/platform/, backend/outbox/)" ;;
  esac
done < <(includes backend/outbox)

# 3. The command kit includes the low floors and the identity records only.
while IFS=$'\t' read -r file path; do
  is_test_file "$file" && continue
  case "$path" in
    common/* | backend/platform/* | backend/outbox/app/* | backend/commandkit/*) ;;
    backend/outbox/testing/*) report "$file includes $path (test support)" ;;
    backend/outbox/*) ;;
    backend/auth/domain/* | backend/auth/shared/* | backend/staff/domain/* | backend/terminal/domain/*) ;;
    backend/* | testing/*) report "$file includes $path (the command kit includes no area beyond the identity records)" ;;
  esac
done < <(includes backend/commandkit)

# 4. No production file includes test support.
while IFS=$'\t' read -r file path; do
  is_test_file "$file" && continue
  case "$path" in
    testing/* | */testing/* | tests/*) report "$file includes $path (production code includes no test support)" ;;
  esac
done < <(includes common backend)

# 5. One naming style for test support.
while IFS= read -r file; do
  is_test_file "$file" && continue
  report "$file is test support outside a testing/ folder (use <area>/testing/<what>_fixture.h)"
done < <(find common backend -type f \( -name '*_test_support.h' -o -name '*_test_site.h' -o -name '*_test_seed.h' \
  -o -name '*_test.h' \) | sort)

if ((violations > 0)); then
  echo "layout: $violations violation(s)"
  exit 1
fi
echo "layout: ok"
