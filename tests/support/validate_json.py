#!/usr/bin/python3
"""Validates JSON documents against the schemas of a directory, for the tests.

Reads requests from standard input, one per line: the schema's name (e.g.
"varo-status"), a tab, one JSON document. Answers each with one line: "ok",
or what is wrong. Runs until standard input ends, so that a test program
starts Python once.
"""
import json
import pathlib
import sys

import jsonschema

schema_dir = pathlib.Path(sys.argv[1])
validators = {}


def validator(name):
    if name not in validators:
        path = schema_dir / f"{name}.schema.json"
        schema = json.loads(path.read_text())
        jsonschema.Draft7Validator.check_schema(schema)
        validators[name] = jsonschema.Draft7Validator(schema)
    return validators[name]


def check(line):
    name, _, text = line.rstrip("\n").partition("\t")
    try:
        document = json.loads(text)
    except ValueError as e:
        return f"not JSON: {e}"
    try:
        errors = sorted(validator(name).iter_errors(document), key=lambda e: list(e.absolute_path))
    except (OSError, ValueError, jsonschema.SchemaError) as e:
        return f"schema {name}: {e}"
    return "; ".join(f"at /{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in errors[:5]) or "ok"


for request in sys.stdin:
    print(check(request).replace("\n", " "), flush=True)
