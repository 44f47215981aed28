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
#      named *_test_support.h, *_test_site.h, *_test_seed.h or *_test.h;
#   6. an area's store/ is included only by its own area and the composition roots (backend/pos/store,
#      backend/pos/composition, backend/edgeruntime, backend/cmd); an area is a folder of backend/ with
#      its own app/, domain/ or store/ (backend/<area>, backend/sales/<area>, backend/ticket/checker,
#      ...) other than the floors and backend/pos; app/ folders are rule 8's, backend/exchange rule 7's;
#   7. backend/exchange/ includes no other area's app/ or store/;
#   8. no app/ folder includes another area's store/;
#   9. backend/platform/ includes no part of the command kit (backend/commandkit/); rule 1 keeps it out
#      of the areas;
#  10. test support lives only in testing/ folders and tests/: no file of common/, backend/ or adapter/
#      outside them is included by tests alone (the rows a test records beside itself, <what>.inc for
#      <what>_test.cpp, stay with their test; the production files the list tested_alone names, which
#      no operation reads, are kept though only their tests include them).
# Rules 6 to 10 count no include made by test support, tests/, bench/, fuzz/ or a *_test.cpp file.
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

# The areas, deepest first, so that the first one a path starts with is the one it belongs to.
mapfile -t areas < <(find backend -type d \( -name app -o -name domain -o -name store \) -not -path '*/testing/*' |
  sed -E 's#/(app|domain|store)$##' | grep -vE '^backend/(platform|outbox|commandkit|migrations|pos)(/|$)' |
  awk '{ print length($0) "\t" $0 }' | sort -u | sort -rn | cut -f2)

is_composition_root() {
  case "$1" in
    backend/pos/store/* | backend/pos/composition/* | backend/edgeruntime/* | backend/cmd/*) return 0 ;;
  esac
  return 1
}

# Every include of an area's app/ or store/ by a production file, as "file<TAB>included path<TAB>area
# of the file (empty outside the areas)<TAB>area of the path<TAB>app or store".
area_includes() {
  includes common backend adapter | awk -F'\t' -v areas="${areas[*]}" '
    function area_of(p,   i) {
      for (i = 1; i <= n; i++) if (index(p, list[i] "/") == 1) return list[i]
      return ""
    }
    BEGIN { n = split(areas, list, " ") }
    $1 ~ /(_test\.cpp$|^testing\/|\/testing\/|^tests\/|^bench\/|^fuzz\/)/ { next }
    {
      to = area_of($2)
      if (to == "") next
      if (index($2, to "/app/") == 1) part = "app"
      else if (index($2, to "/store/") == 1) part = "store"
      else next
      print $1 "\t" $2 "\t" area_of($1) "\t" to "\t" part
    }'
}

# 6. An area's store/ is included only by its own area and the composition roots.
while IFS=$'\t' read -r file path from to part; do
  [[ "$part" == store && "$from" != "$to" ]] || continue
  is_composition_root "$file" && continue
  case "$file" in backend/exchange/* | "$from"/app/*) continue ;; esac
  report "$file includes $path (an area's store/ is included only by its area and the composition roots)"
done < <(area_includes)

# 7. The exchange includes no other area's app/ or store/.
while IFS=$'\t' read -r file path from to part; do
  case "$file" in backend/exchange/*) ;; *) continue ;; esac
  [[ "$to" != backend/exchange ]] || continue
  report "$file includes $path (backend/exchange includes no other area's $part/)"
done < <(area_includes)

# 8. No app/ includes another area's store/.
while IFS=$'\t' read -r file path from to part; do
  [[ "$part" == store && -n "$from" && "$from" != "$to" ]] || continue
  case "$file" in "$from"/app/*) report "$file includes $path (an app/ includes no other area's store/)" ;; esac
done < <(area_includes)

# 9. The platform includes no part of the command kit.
while IFS=$'\t' read -r file path; do
  is_test_file "$file" && continue
  case "$path" in backend/commandkit/*) report "$file includes $path (backend/platform includes no command kit)" ;; esac
done < <(includes backend/platform)

# 10. No file outside the test folders is included by tests alone. A file counts as test support when
# everything that includes it is a test or test support itself; a source including its own header
# does not count as a user of that header.
tested_alone=(
  backend/auth/shared/role_profiles.h  # the seven built-in role profiles: the reference sets, read by no operation
)
while IFS= read -r file; do
  report "$file is included by tests alone (test support lives in a testing/ folder: <area>/testing/<what>_fixture.h)"
done < <(includes common backend adapter testing tests bench fuzz | awk -F'\t' '
  function test_file(f) { return f ~ /(_test\.cpp$|^testing\/|\/testing\/|^tests\/|^bench\/|^fuzz\/)/ }
  $2 !~ /^(common|backend|adapter)\// || test_file($2) { next }
  {
    own = $1; sub(/\.cpp$/, ".h", own)
    if (own == $2 && $1 ~ /\.cpp$/) next
    stem = $2
    if (sub(/\.inc$/, "", stem) && $1 == stem "_test.cpp") next
    edges[++n] = $1 SUBSEP $2
    target[$2] = 1
  }
  END {
    for (f in target) support[f] = 1
    do {
      changed = 0
      for (i = 1; i <= n; i++) {
        split(edges[i], e, SUBSEP)
        if (e[2] in support && !test_file(e[1]) && !(e[1] in support)) { delete support[e[2]]; changed = 1 }
      }
    } while (changed)
    for (f in support) print f
  }' | sort | grep -vxF -f <(printf '%s\n' "${tested_alone[@]}") || true)

if ((violations > 0)); then
  echo "layout: $violations violation(s)"
  exit 1
fi
echo "layout: ok"
