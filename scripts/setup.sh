#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages and a Python 3.12
# virtual environment in .venv. Safe to run again; it only adds what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

. /etc/os-release
codename="${VERSION_CODENAME:-}"
major="${VERSION_ID%%.*}"

need_apt=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

packages=(
  g++ make cmake ninja-build ccache pkg-config git openssl ca-certificates
  libarmadillo-dev libopenblas-openmp-dev
  libflatbuffers-dev flatbuffers-compiler
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libpq-dev zlib1g-dev
  libpcre2-dev libgtest-dev libgmock-dev libbenchmark-dev
  postgresql redis-server
  # The fuzz targets: clang with libFuzzer and the sanitizer runtimes, and
  # clang's OpenMP. Debian's default-version names, on 12 (clang 14) and 13
  # (clang 19) alike.
  clang libclang-rt-dev libomp-dev
)
for p in "${packages[@]}"; do have_pkg "$p" || need_apt+=("$p"); done

# hiredis with TLS: Debian 13's libhiredis-dev has it; on Debian 12 the
# backports' hiredict shims provide the same headers and pkg-config names.
hiredis_pkg=libhiredis-dev
hiredis_suite=()
if [ "$major" = "12" ]; then
  hiredis_pkg=libhiredict-shims-dev
  hiredis_suite=(-t bookworm-backports)
fi
have_pkg "$hiredis_pkg" || need_apt+=("$hiredis_pkg")

if [ ${#need_apt[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if [ "$major" = "12" ] && ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "deb http://deb.debian.org/debian bookworm-backports main" > /etc/apt/sources.list.d/backports.list
  fi
  apt-get update -qq
  plain=()
  for p in "${need_apt[@]}"; do [ "$p" = "$hiredis_pkg" ] || plain+=("$p"); done
  [ ${#plain[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${plain[@]}"
  if printf '%s\n' "${need_apt[@]}" | grep -qx "$hiredis_pkg"; then
    apt-get install -y -qq --no-install-recommends "${hiredis_suite[@]}" "$hiredis_pkg"
  fi
fi
pkg-config --exists hiredis_ssl || { echo "hiredis has no TLS support (pkg-config hiredis_ssl missing)" >&2; exit 1; }

# Python 3.12 only.
py=""
if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys; assert sys.version_info[:2]==(3,12)' 2>/dev/null; then
  py=$(command -v python3.12)
else
  for c in /root/.pyenv/versions/3.12*/bin/python3.12; do [ -x "$c" ] && py="$c"; done
fi
[ -n "$py" ] || { echo "python3.12 not found" >&2; exit 1; }

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2]==(3,12)' 2>/dev/null; then
  rm -rf .venv
  "$py" -m venv .venv
fi
if ! .venv/bin/python -c 'import numpy, pybind11, scikit_build_core, pytest; assert int(pybind11.__version__.split(".")[0]) >= 3' 2>/dev/null; then
  .venv/bin/pip install -q --upgrade pip
  .venv/bin/pip install -q -r requirements-dev.txt
fi
echo "setup: ok"
