#!/usr/bin/env python3
"""Reads a TOML file with Python's own tomllib and prints it as JSON.

The station's tests re-read every configuration they make the station write
with this independent reader: the file must stay valid TOML, and the values
it holds are compared as a document, not as text."""
import json
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    document = tomllib.load(f)
json.dump(document, sys.stdout, sort_keys=True)
