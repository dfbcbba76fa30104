# Pieces the scripts share; source it, do not run it.

# The sanitizer options every test run uses, unless the caller set its own. $1 is the project's
# root, where the ThreadSanitizer suppressions live.
export_sanitizer_options() {
  local root=$1 leaks=1
  # LeakSanitizer does not run on macOS; asking for it there stops every test at start.
  if [ "$(uname -s)" = Darwin ]; then leaks=0; fi
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=$leaks:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  # The binaries under test run with PATH set to the simulated Mac's, so the symbolizer is named
  # here; the suppressions file holds only proven false positives in libraries, each with its reason.
  local tsan="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" symbolizer
  if symbolizer=$(command -v llvm-symbolizer-16 || command -v /usr/lib/llvm-16/bin/llvm-symbolizer ||
    command -v llvm-symbolizer); then
    tsan+=":external_symbolizer_path=$symbolizer"
  fi
  export TSAN_OPTIONS=${TSAN_OPTIONS:-$tsan}
}
