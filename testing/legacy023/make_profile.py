#!/usr/bin/env python3
"""Writes the synthetic legacy 023 profile (profile.json beside this script) from the back-end's
baseline, in the structure and numbering of the deployment's real profile:

- 23 source files ("001_init.sql" .. "023_*.sql", odd files with CRLF line ends) that build the
  legacy schema: the baseline without the six tables that are new in it and without the 34 tables
  that the later steps add, seven tables in an older form, and the legacy tables `halls`,
  `schema_migrations` and `db_runtime_versions`;
- 34 historical steps ("024_*.sql" .. "057_*.sql"), one baseline table (with its indexes) each;
- the bridge script from the schema after those steps to the baseline, with the guard;
- the source requirements and the source schema, read back from a database built by the 23 files;
- the node device id and cloud address that only the test databases carry.

Run it again after the baseline changes: python3 testing/legacy023/make_profile.py
"""

import hashlib
import json
import os
import re
import sqlite3

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BASELINE = os.path.join(ROOT, "backend", "migrations", "sqlite", "00001_init.sql")

NODE_DEVICE_ID = "0190a9e2-7c1d-7b3e-9f20-5a4c3b2d1e0f"
CLOUD_URL = "https://cloud.legacy023.test/edge"

NEW_TABLES = ["delivery_cancel_reasons", "delivery_number_blocks", "delivery_number_requests",
              "delivery_prep_override", "delivery_prep_override_events", "floor_plans"]
REBUILT = ["delivery_intake_events", "fulfillment_events", "fulfillments", "order_surcharges",
           "pricing_policies", "restaurant_sections", "tables"]
# Tables the test database seeds, the quiet point reads and the node scope reads: built by the source
# files, never by a later step.
CARRIED = ["restaurants", "devices", "roles", "employees", "auth_sessions", "edge_node_identity",
           "edge_provisioning_state", "edge_sync_producer", "shifts", "orders", "cash_sessions",
           "pos_sync_outbox", "print_jobs", "print_job_targets", "local_event_log"]

HALLS = ("CREATE TABLE halls (\n  id TEXT PRIMARY KEY,\n  restaurant_id TEXT NOT NULL REFERENCES restaurants(id),\n"
         "  name TEXT NOT NULL,\n  active INTEGER NOT NULL,\n  created_at TEXT NOT NULL,\n  updated_at TEXT NOT NULL\n)")
SCHEMA_MIGRATIONS = ("CREATE TABLE schema_migrations (\n  version TEXT PRIMARY KEY,\n  checksum_sha256 TEXT NOT NULL,\n"
                     "  status TEXT NOT NULL,\n  applied_at TEXT\n)")
RUNTIME_VERSIONS = ("CREATE TABLE db_runtime_versions (\n  module_name TEXT PRIMARY KEY,\n"
                    "  module_version TEXT NOT NULL DEFAULT '',\n  schema_version TEXT NOT NULL DEFAULT '',\n"
                    "  checksum_sha256 TEXT NOT NULL DEFAULT '',\n  status TEXT NOT NULL DEFAULT 'applied',\n"
                    "  applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                    "  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP\n)")


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def mentions(sql, name):
    return re.search(r'(?<![A-Za-z0-9_"])"?' + re.escape(name) + r'"?(?![A-Za-z0-9_])', sql) is not None


def objects_of(db):
    return [dict(type=t, name=n, table=tb, sql=s) for t, n, tb, s in db.execute(
        "SELECT type,name,tbl_name,sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
        "ORDER BY rowid")]


def columns_of(db, table):
    return [r[1] for r in db.execute(f'PRAGMA table_info("{table}")')]


def legacy_form(name, sql):
    """The older form of a rebuilt table."""
    if name == "restaurant_sections":
        old = "floor_plan_id TEXT REFERENCES floor_plans(id)"
        assert old in sql, name
        return sql.replace(old, "hall_id TEXT REFERENCES halls(id)").replace("floor_plan_id IS NULL", "hall_id IS NULL")
    if name == "tables":
        anchor = "section_id TEXT NOT NULL REFERENCES restaurant_sections(id),\n"
        assert anchor in sql, name
        return sql.replace(anchor, anchor + "  hall_id TEXT REFERENCES halls(id),\n")
    # The others carried a column the baseline dropped.
    head, rest = sql.split("(", 1)
    return head + "(\n  legacy_note TEXT," + rest


def main():
    base = sqlite3.connect(":memory:")
    with open(BASELINE, encoding="utf-8") as f:
        base.executescript(f.read())
    objects = objects_of(base)
    tables = [o for o in objects if o["type"] == "table"]
    table_names = [o["name"] for o in tables]
    view = [o for o in objects if o["type"] == "view"]
    assert len(view) == 1
    view = view[0]
    for t in NEW_TABLES + REBUILT + CARRIED:
        assert t in table_names, t

    fixed = set(NEW_TABLES + REBUILT + CARRIED)
    candidates = [t for t in table_names if t not in fixed and not mentions(view["sql"], t)]
    step_tables = candidates[-34:]
    assert len(step_tables) == 34
    later = set(NEW_TABLES + step_tables)

    def index_sql(table):
        return [o for o in objects if o["type"] == "index" and o["table"] == table]

    def usable(o):
        return not any(mentions(o["sql"], t) for t in later) and "floor_plan_id" not in o["sql"]

    # The legacy schema at 023: table by table in baseline order, each with its indexes and the
    # triggers that touch nothing built later.
    legacy_units = [[SCHEMA_MIGRATIONS, RUNTIME_VERSIONS, HALLS]]
    for o in tables:
        name = o["name"]
        if name in later:
            continue
        unit = [legacy_form(name, o["sql"]) if name in REBUILT else o["sql"]]
        unit += [i["sql"] for i in index_sql(name) if usable(i)]
        unit += [t["sql"] for t in objects if t["type"] == "trigger" and t["table"] == name and usable(t)]
        legacy_units.append(unit)
    legacy_units[-1].append(view["sql"]) if usable(view) else None

    # 23 files: the units spread in order.
    n, extra = divmod(len(legacy_units), 23)
    groups, at = [], 0
    for i in range(23):
        size = n + (1 if i < extra else 0)
        groups.append(legacy_units[at:at + size])
        at += size
    assert all(groups), "too few tables for 23 files"
    source_files = []
    for i, group in enumerate(groups, start=1):
        name = "001_init.sql" if i == 1 else f"{i:03d}_legacy_{i:03d}.sql"
        text = f"-- legacy schema, file {i:03d}\n" + "".join(s + ";\n\n" for unit in group for s in unit)
        if i % 2 == 1:
            text = text.replace("\n", "\r\n")
        source_files.append(dict(name=name, sha256=sha(text), sql=text))

    legacy = sqlite3.connect(":memory:")
    for f in source_files:
        legacy.executescript(f["sql"])
    source_schema = objects_of(legacy)
    source_schema.sort(key=lambda o: (o["type"], o["name"]))
    requirements = []
    for o in source_schema:
        if o["type"] != "table":
            continue
        t = o["name"]
        requirements.append(dict(
            Table=t, Columns=columns_of(legacy, t),
            Indexes=sorted(i["name"] for i in source_schema if i["type"] == "index" and i["table"] == t),
            Triggers=sorted(g["name"] for g in source_schema if g["type"] == "trigger" and g["table"] == t)))

    steps = []
    for i, t in enumerate(step_tables, start=24):
        o = next(x for x in tables if x["name"] == t)
        text = f"-- legacy step {i:03d}: {t}\n" + o["sql"] + ";\n" + "".join(x["sql"] + ";\n" for x in index_sql(t))
        steps.append(dict(name=f"{i:03d}_add_{t}.sql", sha256=sha(text), sql=text))
    for s in steps:
        legacy.executescript(s["sql"])
    after_steps = objects_of(legacy)

    bridge = ["CREATE TEMP TABLE orin_bridge_guard(n INTEGER NOT NULL CHECK (n = 0))",
              "INSERT INTO orin_bridge_guard(n) SELECT count(*) FROM halls",
              "INSERT INTO orin_bridge_guard(n) SELECT count(*) FROM restaurant_sections WHERE hall_id IS NOT NULL",
              "INSERT INTO orin_bridge_guard(n) SELECT count(*) FROM tables WHERE hall_id IS NOT NULL",
              "INSERT INTO orin_bridge_guard(n) SELECT count(*) FROM pricing_policies",
              "INSERT INTO orin_bridge_guard(n) SELECT count(*) FROM order_surcharges",
              "DROP TABLE orin_bridge_guard"]
    bridge += [f"DROP INDEX {o['name']}" for o in after_steps if o["type"] == "index"]
    bridge += [f"DROP TRIGGER {o['name']}" for o in after_steps if o["type"] == "trigger"]
    bridge += [f"DROP VIEW {o['name']}" for o in after_steps if o["type"] == "view"]
    bridge += [next(x for x in tables if x["name"] == t)["sql"] for t in NEW_TABLES]
    for t in REBUILT:
        o = next(x for x in tables if x["name"] == t)
        pattern = re.compile(r"^(CREATE TABLE )" + re.escape(t) + r"\b")
        assert pattern.match(o["sql"]), t
        bridge.append(pattern.sub(r"\1orin_bridge_" + t, o["sql"], count=1))
        cols = columns_of(base, t)
        source = ["hall_id" if (t == "restaurant_sections" and c == "floor_plan_id") else c for c in cols]
        bridge.append(f"INSERT INTO orin_bridge_{t}({','.join(cols)}) SELECT {','.join(source)} FROM {t}")
        bridge.append(f"DROP TABLE {t}")
        bridge.append(f"ALTER TABLE orin_bridge_{t} RENAME TO {t}")
    bridge.append("DROP TABLE halls")
    bridge += [o["sql"] for o in objects if o["type"] == "index"]
    bridge += [o["sql"] for o in objects if o["type"] == "trigger"]
    bridge.append(view["sql"])
    bridge.append("CREATE TEMP VIEW orin_compare_sections AS SELECT *, floor_plan_id AS hall_id FROM restaurant_sections")
    bridge.append("CREATE TEMP VIEW orin_compare_tables AS SELECT *, NULL AS hall_id FROM tables")
    bridge_sql = "".join(s + ";\n" for s in bridge)

    legacy.executescript(bridge_sql)  # the bridge runs on the schema the steps reach

    profile = dict(
        source_files=source_files,
        source_requirements=requirements,
        source_schema=source_schema,
        historical_steps=steps,
        bridge_sql=bridge_sql,
        node_device_id=NODE_DEVICE_ID,
        cloud_url=CLOUD_URL,
    )
    with open(os.path.join(HERE, "profile.json"), "w", encoding="utf-8", newline="\n") as f:
        json.dump(profile, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
