# The package tests' results: pass NAME, fail NAME WHY, and finish, which prints the counts and
# exits 1 when a check failed. Sourced.
passed=0
failed=0
pass() { echo "ok   $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit $?
}
