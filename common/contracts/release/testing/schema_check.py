"""Judges manifest fixtures by the JSON Schema document and compares with the verdicts of the code.

usage: schema_check.py <schema.json> <list>  where each line of the list is "valid FILE" or "invalid FILE".
Formats are asserted: "uri" by rfc3987, "date-time" by the RFC 3339 grammar below (the checker package
of jsonschema for it is not part of the distribution).
"""
import datetime
import json
import re
import sys

import jsonschema

DATE_TIME = re.compile(r"^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$", re.ASCII)


def is_date_time(value):
    if not isinstance(value, str):
        return True
    if not DATE_TIME.match(value):
        return False
    text = value[:19]
    try:
        datetime.datetime.strptime(text.replace("t", "T"), "%Y-%m-%dT%H:%M:%S")
    except ValueError:
        return False
    return True


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(schema)
    checker = getattr(jsonschema.Draft202012Validator, "FORMAT_CHECKER", None) or jsonschema.draft202012_format_checker
    if "uri" not in checker.checkers:
        print("the uri format checker (rfc3987) is missing")
        return 1
    checker.checks("date-time")(is_date_time)
    validator = jsonschema.Draft202012Validator(schema, format_checker=checker)
    disagreements = 0
    for line in open(sys.argv[2], encoding="utf-8"):
        verdict, path = line.split(" ", 1)
        path = path.strip()
        document = json.load(open(path, encoding="utf-8"))
        errors = list(validator.iter_errors(document))
        if (verdict == "valid") != (not errors):
            disagreements += 1
            print(f"{path}: code says {verdict}, document says {[e.message for e in errors][:3]}")
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
