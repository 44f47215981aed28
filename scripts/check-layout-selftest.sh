#!/usr/bin/env bash
# Holds scripts/check-layout.sh to its area rules (6 to 10): a small tree that keeps every rule passes,
# and the same tree with one wrong include planted for a rule gives exactly that include's line. Run
# from anywhere; exits 1 on the first answer that differs.
set -euo pipefail

check="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check-layout.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# put <tree> <file> <included path>...: writes the file with one include line per path.
put() {
  local tree=$1 file=$2
  shift 2
  mkdir -p "$(dirname "$tree/$file")"
  : >"$tree/$file"
  local path
  for path in "$@"; do echo "#include \"$path\"" >>"$tree/$file"; done
}

# The tree every rule accepts: two areas (one nested under backend/sales), the exchange with its own
# store, a floor, the command kit, a composition root, test support and tests.
base() {
  local t=$1
  put "$t" common/base/result.h
  put "$t" backend/platform/clock/clock.h common/base/result.h
  put "$t" backend/commandkit/kit.h backend/platform/clock/clock.h
  put "$t" backend/ordering/domain/order.h
  put "$t" backend/ordering/store/ops.h backend/ordering/domain/order.h
  put "$t" backend/ordering/store/ops.cpp backend/ordering/store/ops.h
  put "$t" backend/ordering/app/service.h backend/ordering/store/ops.h backend/commandkit/kit.h
  put "$t" backend/sales/pay/domain/payment.h backend/ordering/domain/order.h
  put "$t" backend/sales/pay/app/service.h backend/sales/pay/domain/payment.h backend/ordering/app/service.h
  put "$t" backend/exchange/store/state.h
  put "$t" backend/exchange/outbound/worker.h backend/exchange/store/state.h backend/ordering/domain/order.h
  put "$t" backend/pos/store/composite.h backend/ordering/store/ops.h backend/exchange/store/state.h
  put "$t" backend/ordering/testing/site_fixture.h backend/ordering/store/ops.h
  put "$t" backend/sales/pay/app/service_test.cpp backend/ordering/store/ops.h backend/ordering/testing/site_fixture.h
  # Rows a test records beside itself stay with it.
  put "$t" backend/sales/pay/app/rows.inc
  put "$t" backend/sales/pay/app/rows_test.cpp backend/sales/pay/app/rows.inc
}

failed=0
expect() {  # expect <name> <wanted output>
  local name=$1 wanted=$2 got
  got=$(bash "$check" "$work/$name" 2>&1) || true
  if [[ "$got" != "$wanted" ]]; then
    echo "check-layout-selftest: $name: wanted"
    echo "$wanted"
    echo "got"
    echo "$got"
    failed=1
  fi
}

# plant <name> <file> <included path>...: the base tree with the file (re)written.
plant() {
  local name=$1
  shift
  base "$work/$name"
  put "$work/$name" "$@"
}

base "$work/ok"
expect ok "layout: ok"

plant a backend/sales/pay/domain/payment.h backend/ordering/store/ops.h
expect a "layout: backend/sales/pay/domain/payment.h includes backend/ordering/store/ops.h (an area's store/ is included only by its area and the composition roots)
layout: 1 violation(s)"

plant b backend/exchange/outbound/worker.h backend/ordering/app/service.h
expect b "layout: backend/exchange/outbound/worker.h includes backend/ordering/app/service.h (backend/exchange includes no other area's app/)
layout: 1 violation(s)"

plant c backend/sales/pay/app/service.h backend/ordering/store/ops.h
expect c "layout: backend/sales/pay/app/service.h includes backend/ordering/store/ops.h (an app/ includes no other area's store/)
layout: 1 violation(s)"

plant d backend/platform/clock/clock.h backend/commandkit/kit.h
expect d "layout: backend/platform/clock/clock.h includes backend/commandkit/kit.h (backend/platform includes no command kit)
layout: 1 violation(s)"

plant e backend/ordering/domain/sample_fixture.h
put "$work/e" backend/ordering/domain/order_test.cpp backend/ordering/domain/sample_fixture.h
expect e "layout: backend/ordering/domain/sample_fixture.h is included by tests alone (test support lives in a testing/ folder: <area>/testing/<what>_fixture.h)
layout: 1 violation(s)"

if ((failed)); then exit 1; fi
echo "check-layout-selftest: ok"
