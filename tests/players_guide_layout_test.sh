#!/usr/bin/env bash
# The players' guides as a browser lays them out, in a window as narrow as a
# phone's (360 pixels) and as wide as a desktop's (1280): nothing may stick
# out of its box (a <pre> block whose command is cut, a line too wide for a
# list) nor reach past the window's edge, and the page may not scroll
# sideways. Each guide is checked in a copy with a checking script put at its
# end (the guides themselves hold no script); a screenshot of each layout is
# left in OUTPUT_FOLDER for a person to look at.
# Usage: players_guide_layout_test.sh SOURCE_ROOT OUTPUT_FOLDER
# Exits 77 (skipped) where Chromium is not installed.
set -euo pipefail
root="$1"
output="$2"

browser="$(command -v chromium || true)"
if [ -z "$browser" ]; then
    echo "Skipped: chromium is not installed (scripts/install_dependencies.sh browser)"
    exit 77
fi
mkdir -p "$output"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Headless, with a profile of its own and nothing that reaches the network;
# the superuser's Chromium runs only without its sandbox.
run_browser() {
    local profile
    profile="$(mktemp -d "$work/profile.XXXXXX")"
    local options=(--headless --disable-gpu --no-first-run --disable-background-networking
        --disable-component-update --disable-sync --hide-scrollbars
        --user-data-dir="$profile")
    if [ "$(id -u)" -eq 0 ]; then
        options+=(--no-sandbox)
    fi
    timeout 120 "$browser" "${options[@]}" "$@" 2>"$work/browser.log"
}

# The guide's copy looks at every element once the page is laid out and
# sends what it found to the checking page around it, which --dump-dom then
# prints. (Headless Chromium keeps its window at least 500 pixels wide: the
# frame in the checking page gives the guide its width.)
cat >"$work/checking_script.html" <<'END_OF_SCRIPT'
<script>
(function () {
    var problems = [];
    var width = document.documentElement.clientWidth;
    function named(element) {
        var text = (element.textContent || "").trim().slice(0, 40);
        return "<" + element.tagName.toLowerCase() + "> '" + text + "'";
    }
    if (document.documentElement.scrollWidth > width) {
        problems.push("the page is " + document.documentElement.scrollWidth +
                      " pixels wide in a window of " + width);
    }
    document.querySelectorAll("body *").forEach(function (element) {
        if (element.tagName === "SCRIPT") {
            return;
        }
        if (element.clientWidth > 0 && element.scrollWidth > element.clientWidth + 1) {
            problems.push(named(element) + " is " + element.scrollWidth +
                          " pixels wide in a box of " + element.clientWidth);
        }
        var box = element.getBoundingClientRect();
        if (box.width > 0 && (box.left < -0.5 || box.right > width + 0.5)) {
            problems.push(named(element) + " reaches past the window (" +
                          Math.round(box.left) + " to " + Math.round(box.right) + ")");
        }
    });
    parent.postMessage(width + " pixels: " +
                       (problems.length === 0 ? "fits" : problems.join(" ;; ")), "*");
})();
</script>
END_OF_SCRIPT

# The checking page: the guide's copy in a frame WIDTH pixels wide.
checking_page() {
    cat <<END_OF_PAGE
<!DOCTYPE html>
<html><head><meta charset="utf-8">
<style>body { margin: 0; } iframe { border: 0; display: block; width: $2px; height: 3000px; }</style>
</head><body><iframe src="$1"></iframe>
<script>
addEventListener("message", function (event) {
    document.body.setAttribute("data-layout", event.data);
});
</script>
</body></html>
END_OF_PAGE
}

failures=0
for guide in "$root"/docs/players_guide.*.html; do
    name="$(basename "$guide" .html)"
    # The script goes right before </body>, so that it sees the whole page.
    awk 'FNR == NR { script = script $0 "\n"; next } /<\/body>/ { printf "%s", script } { print }' \
        "$work/checking_script.html" "$guide" >"$work/$name.html"
    for width in 360 1280; do
        page="$work/$name-$width.html"
        checking_page "$name.html" "$width" >"$page"
        verdict="$(run_browser --window-size="$((width + 20)),3000" --virtual-time-budget=10000 \
            --dump-dom "file://$page" | sed -n 's/.*<body data-layout="\([^"]*\)".*/\1/p' |
            sed -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&quot;/"/g' -e 's/&amp;/\&/g')"
        echo "$name at ${verdict:-$width pixels: no verdict}" | sed 's/ ;; /\n    /g'
        if [ "$verdict" != "$width pixels: fits" ]; then
            echo "the browser said: $(tail -3 "$work/browser.log")" >&2
            failures=$((failures + 1))
        fi
        run_browser --window-size="$((width + 20)),3000" --virtual-time-budget=2000 \
            --screenshot="$output/$name-$width.png" "file://$page" >/dev/null 2>&1
    done
done
echo "Screenshots: $output"
exit $((failures > 0))
