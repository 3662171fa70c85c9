# Sourced by scripts/fuzz.sh and scripts/fuzz_repeat.sh from the project's folder: where
# the fuzz targets are built ($FUZZ_BUILD, default build-fuzz) and how, and how their
# arguments read.
ROOT=$PWD
BUILD=${FUZZ_BUILD:-build-fuzz}

# fuzz_arguments DEFAULT_COUNT DEFAULT_TARGETS [COUNT [TARGET...]]: sets COUNT (else
# DEFAULT_COUNT) and the array TARGETS (else the words of DEFAULT_TARGETS).
fuzz_arguments() {
  local default_count=$1 default_targets=$2
  shift 2
  COUNT=${1:-$default_count}
  shift || true
  TARGETS=("$@")
  # Split into words: no target's name holds a space or a pattern.
  [ ${#TARGETS[@]} -gt 0 ] || TARGETS=($default_targets)
}

# Builds the targets (clang, HV_FUZZ) with FUZZ_BUILD_JOBS compile jobs (default: every core).
fuzz_build() {
  cmake -S . -B "$BUILD" -DHV_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j"${FUZZ_BUILD_JOBS:-$(nproc)}" >/dev/null
}
