# The test suites as scripts/test and scripts/stress-tests build and run them; sourced from the
# top of the tree. Each function fails as its last command fails.

jobs=$(nproc)

# The unit and end-to-end tests, in build/.
build_normal() {
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j"$jobs"
}
run_normal() {
  ctest --test-dir build --output-on-failure -j"$jobs" "$@"
}

# The same tests with AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/. Line
# tables (-g1) are all a sanitizer's report needs, and cost far less to compile than full
# debug information.
build_sanitized() {
  cmake -S . -B build-asan -G Ninja -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
  cmake --build build-asan -j"$jobs"
}
# The page in the two browsers and the Debian package are the same in both builds; the
# sanitizers are there for the C++, so those run in the normal suite only.
run_sanitized() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^(browser_window|browser_window_firefox|browser_planted|browser_planted_firefox|package_deb)$' "$@"
}

# The libFuzzer targets (clang 16, libc++ 16), in build-fuzz/.
build_fuzz() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j"$jobs"
}
