# Sourced by the scripts that open windows.
#
# start_xvfb: starts an Xvfb server on the first free number of PARVEX_DISPLAYS (a range "first-last") and
# sets xvfb_display (":n") and xvfb_pid. Xvfb claims its number by creating the lock file exclusively, so
# when two runs pick the same free number at once, one server exits and its run tries the next number.
start_xvfb() {
  local range=${PARVEX_DISPLAYS:-160-199} n pid _
  for n in $(seq "${range%-*}" "${range#*-}"); do
    if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then
      continue
    fi
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 200); do
      kill -0 "$pid" 2>/dev/null || break
      if [ -e "/tmp/.X11-unix/X$n" ] && [ "$(tr -dc 0-9 <"/tmp/.X$n-lock" 2>/dev/null)" = "$pid" ]; then
        xvfb_display=":$n"
        xvfb_pid=$pid
        return 0
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "no Xvfb could start on a free display of $range" >&2
  return 1
}

# ensure_display: when there is no display, starts an Xvfb, exports DISPLAY and sets started_x to its
# process ID (empty when a display was already there).
ensure_display() {
  started_x=""
  [ -n "${DISPLAY:-}" ] && return 0
  start_xvfb || return 1
  started_x=$xvfb_pid
  export DISPLAY=$xvfb_display
}
