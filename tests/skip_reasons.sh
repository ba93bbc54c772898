#!/usr/bin/env bash
# Says why each test of the last run was skipped, in the words the test
# gave: ctest shows a skipped test's output nowhere, so a workflow runs this
# right after its tests, on the JUnit report their preset writes. A gtest
# test's reason is the message of its GTEST_SKIP(); a script's, its line
# "skipped: REASON". Fails where a skipped test gave no reason, or where
# there is no report.
#
# Usage: skip_reasons.sh REPORT
set -euo pipefail
report=$1
if [ ! -f "$report" ]; then
  echo "no report of a test run at $report: run the tests first"
  exit 1
fi
awk '
  function unescape(text) {
    gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
    gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
    return text
  }
  /<testcase / {
    match($0, /name="[^"]*"/)
    name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
    skipped = 0; reason = ""; message = 0
  }
  /<skipped / { skipped = 1 }
  {
    line = $0
    sub(/\r$/, "", line)
    sub(/^.*<system-out>/, "", line)
    sub(/<\/system-out>.*$/, "", line)
    line = unescape(line)
    if (message && (index(line, "[  SKIPPED ]") == 1 || line == "Google Test trace:")) {
      message = 0
    } else if (message) {
      reason = reason (reason == "" ? "" : " ") line
    } else if (line ~ /: Skipped$/) {
      message = 1
    } else if (index(line, "skipped: ") == 1) {
      reason = substr(line, 10)
    }
  }
  /<\/testcase>/ && skipped {
    count++
    sub(/[ \t]+$/, "", reason)
    if (reason == "") {
      print name ": skipped without saying why"
      silent++
    } else {
      print name ": " reason
    }
  }
  END {
    if (count == 0) print "no test was skipped"
    else print count " test(s) skipped"
    exit silent > 0
  }' "$report"
