#!/bin/sh
# Stands in for zonepoint under the container's entry point in its tests. Each run appends
# "start SECONDS PID ARGS" to $STANDIN_LOG, then does what $STANDIN says:
#   exit N   ends with status N
#   say N    writes a line on standard output, then one on standard error unless N is 0, both
#            without their ends of line when N is 3, and ends with status N
#   only N STREAM  writes one line on STREAM alone ("out": standard output, "err": standard
#            error), and ends with status N
#   flood N  writes N bytes of "0123456789" lines on standard output, and ends with status 0
#   sleep    becomes a long sleep (so a signal's default action ends the run)
#   trap     waits for SIGTERM, SIGINT or SIGHUP, logs "got NAME" and ends with status 0
#   linger   as trap, but goes on for half a second after the first signal (logging any other)
#   pause S  sleeps S seconds, then ends with status 0
#   orphan   leaves a child that outlives the run by half a second, logs "orphan ended" at its
#            end, and ends with status 0
#   zombie   leaves a child that has ended and was never waited for, and ends with status 0
#   run CMD  runs the shell command CMD
#   detach S leaves a child in a session of its own (as a daemon would) that logs "orphan ended"
#            S seconds later, and ends with status 0
echo "start $(date +%s.%N) $$ $*" >>"$STANDIN_LOG"
case "$STANDIN" in
  exit\ *) exit "${STANDIN#exit }" ;;
  run\ *) eval "${STANDIN#run }"; exit ;;
  say\ *)
    status="${STANDIN#say }"
    end='\n'
    [ "$status" != 3 ] || end=''
    printf "checking example.com$end"
    [ "$status" = 0 ] || printf "failure report$end" >&2
    exit "$status" ;;
  only\ *)
    args="${STANDIN#only }"
    if [ "${args#* }" = out ]; then echo "checking example.com"; else echo "a warning" >&2; fi
    exit "${args% *}" ;;
  flood\ *) yes 0123456789 | head -c "${STANDIN#flood }"; exit 0 ;;
  sleep) exec sleep 1000 ;;
  trap)
    for sig in TERM INT HUP; do
      # shellcheck disable=SC2064  # $sig is meant to expand now, once per trap
      trap "echo got $sig >>\"\$STANDIN_LOG\"; exit 0" "$sig"
    done
    echo ready >>"$STANDIN_LOG"
    while :; do sleep 0.05; done ;;
  linger)
    for sig in TERM INT HUP; do
      # shellcheck disable=SC2064  # $sig is meant to expand now, once per trap
      trap "echo got $sig >>\"\$STANDIN_LOG\"; ending=\${ending:-0}" "$sig"
    done
    echo ready >>"$STANDIN_LOG"
    while [ "${ending:-}" = "" ] || [ "$ending" -lt 10 ]; do
      [ "${ending:-}" = "" ] || ending=$((ending + 1))
      sleep 0.05
    done
    exit 0 ;;
  pause\ *) sleep "${STANDIN#pause }"; exit 0 ;;
  orphan)
    (sleep 0.5; echo "orphan ended" >>"$STANDIN_LOG") &
    exit 0 ;;
  zombie)
    # sleep never waits for the child it inherits: the child is still unreaped when the run ends.
    sleep 0 &
    exec sleep 0.2 ;;
  detach\ *)
    setsid sh -c 'sleep "$1"; echo "orphan ended" >>"$STANDIN_LOG"' sh "${STANDIN#detach }" &
    exit 0 ;;
esac
echo "unknown STANDIN: $STANDIN" >&2
exit 99
