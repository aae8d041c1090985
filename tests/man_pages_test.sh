#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renders every man page as man(1) would at 80 columns: any warning from man
# or groff fails. Skips (77) where man is not installed.
set -uo pipefail
dir=$1
if ! command -v man >/dev/null 2>&1; then
    echo 'man is not installed (Debian packages man-db and groff-base; ./test installs them)'
    exit 77
fi
status=0
pages=("$dir"/*.[1-8])
[ ${#pages[@]} -ge 5 ] || { echo "expected the five pages in $dir, found ${#pages[@]}"; status=1; }
for page in "${pages[@]}"; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        printf '%s:\n%s\n' "$page" "$warnings"
        status=1
    else
        echo "$page: no warnings"
    fi
done
exit $status
