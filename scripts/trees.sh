# Sourced by test.sh and fuzz.sh: configures one of the build trees they share,
# each in this one place, so that the second script finds the tree as the
# first left it and rebuilds nothing. Sets $dir.
#   configure_tree release   Release (the optimisation users build), gcc, build/
#   configure_tree asan      AddressSanitizer + UndefinedBehaviorSanitizer, clang,
#                            build-asan/; also holds the fuzz targets
#   configure_tree tsan      ThreadSanitizer, clang, build-tsan/
# Warnings are errors in all three.

# The sanitizer builds: -O1, the usual setting (the same reports as
# unoptimised code, several times faster); Debug otherwise, so that asserts
# stay on; line tables are all the reports' stacks need, and much cheaper to
# compile than full debug information.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only"
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

configure_tree() {
  local flags
  case "$1" in
    release)
      dir=build
      flags=(-DCMAKE_BUILD_TYPE=Release)
      ;;
    asan)
      dir=build-asan
      flags=("${sanitizer_flags[@]}" -DI2_SANITIZE=ON -DI2_FUZZ=ON -DI2_BUILD_BENCH=OFF)
      ;;
    tsan)
      dir=build-tsan
      flags=("${sanitizer_flags[@]}" -DI2_TSAN=ON -DI2_BUILD_BENCH=ON)
      ;;
    *)
      echo "configure_tree: unknown tree $1" >&2
      return 2
      ;;
  esac
  cmake -S . -B "$dir" -G Ninja -DI2_WERROR=ON "${flags[@]}" >/dev/null
}
