#!/usr/bin/env python3
"""A second, independent reckoning of the master-data hashes, for the test vectors.

The test vectors of the sync tests (testing/syncvectors/vectors.h) and the packages that the stub
cloud of the end-to-end tests serves carry hashes written down from this script's output, never from
the back-end's own code, so a disagreement between the two shows up as a failing test.

    python3 testing/syncvectors/state_hash.py '<projection JSON>'   # prints the state hash
    python3 testing/syncvectors/state_hash.py --payload FILE          # size, payload and state hashes
    python3 testing/syncvectors/state_hash.py --pushed '<body JSON>'   # a pushed package's size and hash

The permission catalogue is not repeated here: "permissions_json" is reduced to the ids it grants
(top-level keys set to true and the strings of a "permissions" array, trimmed), taken as known, so a
vector may name only permission ids the back-end knows. A row holding "permissions" is refused.
"""

import datetime
import decimal
import hashlib
import json
import re
import sys

EXCLUDED = {"checkpoint_token", "cloud_updated_at", "cloud_version", "node_device_id", "sync_mode"}
NAMED = set("""sku name unit type code mode kind price scope seats source status to_seq active layout manual
name_ru name_en name_id version compound currency from_seq pin_hash priority quantity required revision
show_add template timezone base_unit is_active item_type low_water max_count min_count expires_at is_default
sort_order value_json value_type tax_exempt yield_unit device_code permissions price_minor target_type
display_name loss_percent reset_policy parameter_key period_bucket validity_mode analytics_tag curr_add_name
currency_code review_comment runtime_status yield_quantity curr_basic_name currency_symbol config_revision
rounding_policy permissions_json requires_comment unit_price_minor currency_iso_name rate_basis_points
stock_disposition application_index business_day_mode taxable_base_minor value_basis_points available_quantity
calculation_moment requires_permission validity_expires_at accounting_category currency_alpha_code
delivery_fee_enabled display_name_version single_unit_per_line qr_confirmation_enabled show_currency_basic_name
business_day_boundary_local_time""".split())
FLAGS = set("""active manual compound required show_add is_active is_default tax_exempt requires_comment
delivery_fee_enabled single_unit_per_line qr_confirmation_enabled show_currency_basic_name""".split())

TIME = re.compile(r"^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$")


def is_state(name):
    if name in EXCLUDED:
        return False
    return name == "id" or name.endswith("_id") or name in NAMED


def utc_time(text):
    m = TIME.match(text)
    if not m:
        return None
    y, mo, d, h, mi, s, frac, zone = m.groups()
    try:
        base = datetime.datetime(int(y), int(mo), int(d), int(h), int(mi), int(s))
    except ValueError:
        return None
    if zone not in ("Z", "z"):
        sign = 1 if zone[0] == "+" else -1
        base -= sign * datetime.timedelta(hours=int(zone[1:3]), minutes=int(zone[4:6]))
    digits = (frac or ".")[1:][:9].rstrip("0")
    out = base.strftime("%Y-%m-%dT%H:%M:%S")
    return out + ("." + digits if digits else "") + "Z"


def number(text):
    d = decimal.Decimal(text)
    if d == 0:
        return "0"
    sign, digits, exp = d.as_tuple()
    s = "".join(map(str, digits))
    if exp >= 0:
        s = s + "0" * exp
    else:
        point = len(s) + exp
        if point <= 0:
            s = "0." + "0" * (-point) + s
        else:
            s = s[:point] + "." + s[point:]
        s = s.rstrip("0").rstrip(".")
    return ("-" if sign else "") + s


class Num(str):
    pass


def canonical(v, sort_arrays=True):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, Num):
        return number(v)
    if isinstance(v, str):
        t = utc_time(v)
        if t is not None:
            v = t
        s = json.dumps(v, ensure_ascii=False)
        return (s.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
                .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))
    if isinstance(v, list):
        elements = [canonical(e, sort_arrays) for e in v]
        if sort_arrays:
            elements.sort(key=lambda c: c.encode())
        return "[" + ",".join(elements) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode())
        return "{" + ",".join(canonical(k) + ":" + canonical(v[k], sort_arrays) for k in keys) + "}"
    raise TypeError(type(v))


def granted_permissions(text):
    if not isinstance(text, str):
        raise ValueError("sync state field permissions_json must be a JSON string")
    doc = json.loads(text)
    if not isinstance(doc, dict):
        raise ValueError("permissions_json must hold a JSON object")
    granted = {}
    for key, value in doc.items():
        if value is True and key.strip():
            granted[key.strip()] = True
    for item in doc.get("permissions") or []:
        if isinstance(item, str) and item.strip():
            granted[item.strip()] = True
    return granted


def load(text):
    return json.loads(text, parse_float=Num, parse_int=Num)


def state_hash(text):
    doc = load(text)
    if not isinstance(doc, dict):
        raise ValueError("sync state projection must be a JSON object")
    kept = {}
    for key, value in doc.items():
        if key == "delivery_settings" and isinstance(value, dict):
            value = [value]
        if not isinstance(value, list) or not value:
            continue
        rows = []
        for row in value:
            if not isinstance(row, dict):
                raise ValueError("sync state array %r must contain objects" % key)
            reduced = {}
            for name, field in row.items():
                if not is_state(name) or field is None or field == "":
                    continue
                if name == "permissions":
                    raise ValueError("permission lists are not reckoned here")
                if name == "permissions_json":
                    field = granted_permissions(field)
                if name in FLAGS and isinstance(field, Num) and field in ("0", "1"):
                    field = field == "1"
                reduced[name] = field
            rows.append(reduced)
        kept[key] = rows
    return hashlib.sha256(canonical(kept).encode()).hexdigest()


# The members of a pushed command that are not records: its metadata and its package header.
HEADER = {"command_id", "node_device_id", "client_device_id", "actor_employee_id", "session_id", "origin",
          "restaurant_id", "stream", "sync_mode", "full_snapshot_reason", "checkpoint_token", "package_id",
          "payload_sha256", "canonical_sha256", "cloud_version", "cloud_updated_at", "payload_size_bytes"}


def pushed_payload(text):
    """The payload of a pushed command: its record members in canonical form, arrays in order."""
    doc = load(text)
    records = {k: v for k, v in doc.items() if k not in HEADER}
    return canonical(records, sort_arrays=False).encode()


def main(argv):
    if len(argv) == 3 and argv[1] == "--pushed":
        payload = pushed_payload(argv[2])
        print("payload_size_bytes", len(payload))
        print("payload_sha256", hashlib.sha256(payload).hexdigest())
        return 0
    if len(argv) == 3 and argv[1] == "--payload":
        raw = open(argv[2], "rb").read()
        trimmed = raw.strip()
        print("size", len(raw))
        print("payload_sha256", hashlib.sha256(trimmed).hexdigest())
        print("canonical_sha256", state_hash(trimmed.decode()))
        return 0
    print(state_hash(argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
