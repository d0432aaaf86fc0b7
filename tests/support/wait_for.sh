# For the shell tests (sourced): wait_for SECONDS COMMAND... waits up to SECONDS for COMMAND to
# succeed, trying every 0.2 s; fails when it has not.
wait_for() {
  local limit=$1 start=$SECONDS
  shift
  until "$@"; do
    ((SECONDS - start < limit)) || return 1
    sleep 0.2
  done
}
