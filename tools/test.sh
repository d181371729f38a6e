#!/usr/bin/env bash
# Runs every test: the engine tests, the module's tests on each interpreter built
# for, and the engine tests again under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh

cmake -S . -B build -DKORVALE_TESTS=ON -DKORVALE_PYTHONS="$PYTHONS" >/dev/null
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"

IFS=';' read -ra interpreters <<<"$PYTHONS"
for py in "${interpreters[@]}"; do
  tag=$("$py" -c 'import sys; print("py%d%d" % sys.version_info[:2])')
  echo "== pytest on $py"
  PYTHONPATH="build/python/$tag:/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
    "$py" -m pytest -q -p no:cacheprovider -W "ignore::DeprecationWarning:_pytest.assertion.rewrite" python/tests
done

cmake -S . -B build-asan -DKORVALE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$JOBS"
ctest --test-dir build-asan --output-on-failure -j"$JOBS"

# Short fuzz runs under ASan and UBSan, on top of the corpus kept from earlier runs:
# the JSON parser and the exchange readers, then verified replay of the operations
# of records documents. Any finding fails the run.
cmake -S . -B build-fuzz -DKORVALE_FUZZ=ON -DKORVALE_SANITIZE=ON -DKORVALE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$JOBS" --target exchange_fuzz records_fuzz
for target in exchange_fuzz records_fuzz; do
  corpus=build-fuzz/corpus-$target
  mkdir -p "$corpus"
  build-fuzz/core/fuzz/$target -max_total_time=45 -max_len=16384 -artifact_prefix=build-fuzz/ \
    "$corpus" core/fuzz/corpus
done
