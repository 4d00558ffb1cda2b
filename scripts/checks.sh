# Sourced by the check scripts: check NAME EXPECTED ACTUAL compares two
# texts and counts the result; checksDone NAME prints the count and fails
# if any check did.
passed=0
failed=0
check() {
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
  fi
}
checksDone() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
