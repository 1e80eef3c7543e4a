#!/usr/bin/env bash
# The players' guides that ship beside the Windows program: each opens by
# itself in any browser (UTF-8, declared; no script, no resource from
# anywhere, no link out of the page) and quotes the program's status lines
# and its closing prompt as the program writes them.
# Usage: players_guide_test.sh SOURCE_ROOT
set -euo pipefail
root="$1"
texts="$root/app/batch_run.h"

text_of() {
    sed -n "s/.*$1 = \"\(.*\)\";/\1/p" "$texts"
}
done_before="$(text_of text_for_print_done_before_name)"
done_after="$(text_of text_for_print_done_after_name)"
error_before="$(text_of text_for_print_error_before_name)"
error_after="$(text_of text_for_print_error_after_name)"
prompt="$(text_of closing_prompt)"
if [ -z "$done_before" ] || [ -z "$done_after" ] || [ -z "$error_before" ] || [ -z "$error_after" ] ||
    [ -z "$prompt" ]; then
    echo "the status texts are not where this test looks for them: $texts" >&2
    exit 1
fi

failures=0
fail() {
    echo "$1: $2" >&2
    failures=$((failures + 1))
}

for guide in "$root"/docs/players_guide.*.html; do
    name="$(basename "$guide")"
    iconv -f UTF-8 -t UTF-8 "$guide" >/dev/null 2>&1 || fail "$name" "not valid UTF-8"
    grep -qi '<meta charset="utf-8">' "$guide" || fail "$name" "no <meta charset=\"utf-8\">"
    # Whatever would run, or fetch or lead to anything outside the page.
    if grep -n -i -E '<script|javascript:|<link|<iframe|<img|<object|<embed|<base|@import|url\(|src=|href="[^#]' \
        "$guide" >&2; then
        fail "$name" "a script, a resource or a link out of the page (above)"
    fi
    # The status lines as the program shows them, a placeholder for the name.
    grep -q -F "$done_before&lt;" "$guide" && grep -q -F "&gt;$done_after<" "$guide" ||
        fail "$name" "does not quote \"$done_before<name>$done_after\""
    grep -q -F "$error_before&lt;" "$guide" && grep -q -F "&gt;$error_after<" "$guide" ||
        fail "$name" "does not quote \"$error_before<name>$error_after\""
    grep -q -F "$prompt" "$guide" || fail "$name" "does not quote the closing prompt \"$prompt\""
done

if [ ! -f "$root/docs/players_guide.ru.html" ]; then
    fail players_guide.ru.html "missing"
fi
exit $((failures > 0))
