#!/usr/bin/env bash
# Builds the module for Debian's python3 and runs the example of the main road.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh

cmake -S . -B build-example -DKORVALE_PYTHONS=/usr/bin/python3 -DKORVALE_TESTS=OFF >/dev/null
cmake --build build-example -j"$JOBS"
tag=$(/usr/bin/python3 -c 'import sys; print("py%d%d" % sys.version_info[:2])')
PYTHONPATH="build-example/python/$tag" /usr/bin/python3 tools/example.py
