# Shared by the shell stand-ins in sim/bin. Sourced, never run.
#
# Every stand-in answers from files under one folder:
#   TOLVI_SIM_DIR when set and not empty, else "$HOME/.tolvi-sim".
# Stand-ins never write anywhere else.

sim_tool=${0##*/}
sim_dir=${TOLVI_SIM_DIR:-${HOME:-}/.tolvi-sim}

# Appends one line to "$TOLVI_SIM_DIR/calls.log": the tool's name and each
# argument, tab-separated. Only when TOLVI_SIM_DIR is set, so a stray run on a
# developer's machine leaves no trace. Backslash, tab, CR and LF inside an
# argument are written as \\ \t \r \n so that one call stays one line.
sim_log() {
  [[ -n ${TOLVI_SIM_DIR:-} ]] || return 0
  local line=$sim_tool a
  for a in "$@"; do
    a=${a//\\/\\\\}
    a=${a//$'\t'/\\t}
    a=${a//$'\r'/\\r}
    a=${a//$'\n'/\\n}
    line+=$'\t'$a
  done
  [[ -d $TOLVI_SIM_DIR ]] || mkdir -p -- "$TOLVI_SIM_DIR" 2>/dev/null
  # One printf, one write: concurrent callers do not interleave within a line.
  printf '%s\n' "$line" >>"$TOLVI_SIM_DIR/calls.log" 2>/dev/null
  return 0
}

# If the switch file exists, prints its content to stderr and exits 1.
sim_fail_if() {
  if [[ -e $1 ]]; then
    cat -- "$1" >&2
    exit 1
  fi
}

# The tool-wide switches: "<tool>.fail", "<tool>.delay" (the tool answers after that many
# seconds, fractions allowed), and "<tool>.hang" (the tool never answers: it becomes a sleep of
# that many seconds, default an hour, so killing it ends it).
sim_fail_if_tool() {
  sim_fail_if "$sim_dir/$sim_tool.fail"
  if [[ -e $sim_dir/$sim_tool.delay ]]; then
    sleep "$(<"$sim_dir/$sim_tool.delay")"
  fi
  if [[ -e $sim_dir/$sim_tool.hang ]]; then
    local seconds
    seconds=$(<"$sim_dir/$sim_tool.hang")
    exec sleep "${seconds:-3600}"
  fi
}

# Prints the file byte for byte and exits 0 when it exists.
sim_out_if() {
  if [[ -e $1 ]]; then
    cat -- "$1"
    exit 0
  fi
}

# Reads a small state file into the variable named by $2, trimmed of
# surrounding white space and lower-cased; empty when the file is missing.
# Builtins only: these files are read on every call of a hot-path tool.
sim_state() {
  local -n _out=$2
  _out=
  [[ -r $1 ]] || return 0
  IFS= read -r -d '' _out <"$1"
  _out=${_out#"${_out%%[![:space:]]*}"}
  _out=${_out%"${_out##*[![:space:]]}"}
  _out=${_out,,}
  return 0
}
