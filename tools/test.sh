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

# A short fuzz run of the JSON parser and the exchange readers under ASan and UBSan,
# on top of the corpus kept from earlier runs; any finding fails the run.
cmake -S . -B build-fuzz -DKORVALE_FUZZ=ON -DKORVALE_SANITIZE=ON -DKORVALE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$JOBS" --target exchange_fuzz
mkdir -p build-fuzz/corpus
build-fuzz/core/fuzz/exchange_fuzz -max_total_time=60 -max_len=16384 -artifact_prefix=build-fuzz/ \
  build-fuzz/corpus core/fuzz/corpus
