#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the
# benchmarks need. Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev libssl-dev libnghttp2-dev
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  prometheus-cpp-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl openssl nghttp2-client nghttp2-server iperf3 nginx-light wrk
  python3 python3-websockets python3-h2 python3-prometheus-client
)

# Tools of `make fuzz` only, installed by `install-deps.sh fuzz`: clang with
# libFuzzer and its sanitizer runtimes, and the matching symbolizer. The sanitizer builds of `make check`
# and `make check-tsan` use g++'s own runtimes and need nothing more.
fuzz_packages=(clang-19 libclang-rt-19-dev llvm-19)
if [ "${1:-}" = fuzz ]; then
  packages=("${fuzz_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
