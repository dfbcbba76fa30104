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

# Makes folder $1 a simulated Mac for the programs this shell starts: HOME, TMPDIR and the
# stand-ins' state folder inside it, and $1/bin first on PATH (the inference server goes there).
# Elsewhere than on a Mac, sim/ of the project at $2 plays the Mac: its tools next on PATH, and
# its mlx_lm package. A real Mac answers for itself.
use_simulated_mac() {  # folder project-root
  local dir=$1 root=$2
  mkdir -p "$dir/home" "$dir/tmp" "$dir/sim" "$dir/bin"
  export HOME=$dir/home TMPDIR=$dir/tmp TOLVI_SIM_DIR=$dir/sim NO_COLOR=1
  if [ "$(uname -s)" = Darwin ]; then
    export PATH=$dir/bin:$PATH
  else
    export PATH=$dir/bin:$root/sim/bin:$PATH PYTHONPATH=$root/sim/python
  fi
}

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Waits until file $1 has at least $4 (default 1) lines matching $2, for at most $3 seconds; on
# a timeout says so and shows the file's last lines.
wait_for() {  # file pattern seconds [count]
  local count=${4:-1}
  for _ in $(seq $(($3 * 20))); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null || true)" -ge "$count" ] && return 0
    sleep 0.05
  done
  echo "timed out waiting for '$2' in $1; its last lines:" >&2
  tail -n 20 "$1" >&2 || true
  return 1
}
