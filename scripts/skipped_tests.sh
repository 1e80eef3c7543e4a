#!/usr/bin/env bash
# Says which tests a run of the test command skipped, and why: each reason
# that a skipped test gave, with how many tests gave it, then one closing line
# with the count in each build and how many of them need root.
# Usage: skipped_tests.sh LABEL=JUNIT_FILE...  (the files ctest --output-junit
# wrote; a missing file counts as a build that did not run)
set -euo pipefail

reasons=""
counts=()
total=0
for argument in "$@"; do
    label="${argument%%=*}"
    file="${argument#*=}"
    [ -f "$file" ] || continue
    # A skipped test is a test case "notrun"; GoogleTest writes its reason on
    # the line after "<file>:<line>: Skipped".
    found="$(awk '
        /<testcase / { skipped = index($0, "status=\"notrun\"") > 0; reason = "" }
        skipped && reason_next { reason = $0; reason_next = 0 }
        skipped && /: Skipped$/ { reason_next = 1 }
        /<\/testcase>/ { if (skipped) print (reason == "" ? "(no reason given)" : reason); skipped = 0 }
    ' "$file" | sed -e 's/&apos;/'"'"'/g' -e 's/&quot;/"/g' -e 's/&lt;/</g' -e 's/&gt;/>/g' \
        -e 's/&amp;/\&/g')"
    count=0
    if [ -n "$found" ]; then
        count="$(wc -l <<<"$found")"
        reasons+="$found"$'\n'
    fi
    counts+=("$label $count")
    total=$((total + count))
done

if ((total == 0)); then
    echo "== No test skipped"
    exit 0
fi
echo "== Skipped tests, by reason:"
printf '%s' "$reasons" | sort | uniq -c | sort -rn
needing_root="$(printf '%s' "$reasons" | grep -c -w 'root' || true)"
summary="$(IFS=,; echo "${counts[*]}" | sed 's/,/, /g')"
if [ "$(id -u)" -ne 0 ] && ((needing_root > 0)); then
    because="$needing_root of them need root, which this run does not have"
else
    because="$needing_root of them need root"
fi
echo "== $total tests skipped ($summary): $because; the reasons are above"
