# Sourced by the other scripts: installs the Debian packages the build needs when
# any is missing, and sets PYTHONS to the interpreters to build the module for.
packages=(g++ cmake make libssl-dev libicu-dev nlohmann-json3-dev python3 python3-dev
          python3-pytest python3-exceptiongroup python3-tomli python3-prov googletest libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Debian's own python3 always; CPython 3.10 and 3.13 where pyenv has them.
PYTHONS=/usr/bin/python3
for v in 3.10 3.13; do
  for py in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/$v*/bin/python$v; do
    [ -x "$py" ] && PYTHONS="$PYTHONS;$py" && break
  done
done
export PYTHONS
JOBS=$(nproc)
