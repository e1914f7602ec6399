#!/usr/bin/env bash
# Checks the zip for plug-in authors on Windows that scripts/package wrote: parvex-host.exe as the release
# build made it and its guide, the README's part on the tool in CR LF lines, naming the host procedures the
# tool provides. Usage: check_host_package.sh DIST_DIR RELEASE_BUILD_DIR
set -uo pipefail

dist=$1 build=$2
. "$(dirname "${BASH_SOURCE[0]}")/open_package.sh"
open_package "$dist" 'parvex-host-*.zip' "Guide.txt parvex-host.exe"

cmp -s "$work/parvex-host.exe" "$build/bin/parvex-host.exe" || fail "parvex-host.exe in $name is not $build/bin/parvex-host.exe"
version=$(sed -n 's/^#define PARVEX_VERSION_TEXT "\(.*\)"$/\1/p' "$build/generated/parvex_version.h")
[ "$name" = "parvex-host-$version.zip" ] || fail "$name does not carry the version $version"

guide=$work/Guide.txt
lines=$(wc -l <"$guide")
crlf=$(grep -c $'\r$' "$guide")
[ "$lines" -gt 20 ] && [ "$lines" = "$crlf" ] || fail "Guide.txt: $crlf of $lines lines end in CR LF"
head -1 "$guide" | grep -q "^# parvex-host $version" || fail "Guide.txt does not start with its title"
for words in "| hostAddAction |" "| hostSetVariable |" "hostAddFile, hostGetVariable" "hostRunScript, hostInterface" \
  "--timeout MS" "--press TEXT" "## Exit status" "## Scripts"; do
  grep -qF -- "$words" "$guide" || fail "Guide.txt lacks \"$words\""
done
grep -q "^## For maintainers" "$guide" && fail "Guide.txt runs on into the maintainers' part"

[ $failures -eq 0 ] && echo "ok" || exit 1
