# until_true SECONDS COMMAND...: waits until COMMAND succeeds, looking
# every 10 ms, at most SECONDS; fails when it never did. For the test
# scripts that wait for a state (a file's content, a socket, a lease), never
# for a time. Sourced.
until_true() {
  local limit=$(($1 * 100)) waited=0
  shift
  until "$@"; do
    [ "$waited" -lt "$limit" ] || return 1
    sleep 0.01
    waited=$((waited + 1))
  done
}
