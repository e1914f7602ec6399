#!/usr/bin/env bash
# Checks the zip for plug-in authors that scripts/package wrote: parvex-host.exe as the release build made
# it; the plug-in interface as C, which is interface/'s and enough to build the tests' sample plug-in on
# its own; and the guide, plain Windows text made from the README's part on the tool that holds what an
# author needs to run the tool and write a plug-in, and names no file that the zip does not hold.
# Usage: check_host_package.sh DIST_DIR RELEASE_BUILD_DIR
set -uo pipefail

dist=$1 build=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_root=$(cd "$here/../.." && pwd)
. "$here/open_package.sh"
open_package "$dist" 'parvex-host-*.zip' "Guide.txt nb_plugin.def nb_plugin.h parvex-host.exe"

cmp -s "$work/parvex-host.exe" "$build/bin/parvex-host.exe" || fail "parvex-host.exe in $name is not $build/bin/parvex-host.exe"
version=$(sed -n 's/^#define PARVEX_VERSION_TEXT "\(.*\)"$/\1/p' "$build/generated/parvex_version.h")
[ "$name" = "parvex-host-$version.zip" ] || fail "$name does not carry the version $version"

# Plain Windows text: every line ends in CRLF (the last one too), none is wider than 78 columns, all is
# ASCII, and no Markdown mark is left. A table's "|" and a bold "__" are marks; "__stdcall" is a name.
for file in Guide.txt nb_plugin.h nb_plugin.def; do
  [ "$(tail -c 2 "$work/$file" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$file does not end in CRLF"
  bare=$(grep -c $'[^\r]$\|^$' "$work/$file")
  [ "$bare" -eq 0 ] || fail "$file has $bare line(s) without CRLF"
  ! grep -q $'\r.' "$work/$file" || fail "$file has a CR inside a line"
done
guide=$work/Guide.txt
wide=$(tr -d '\r' <"$guide" | awk 'length > 78 { print NR ": " length " columns" }')
[ -z "$wide" ] || fail "Guide.txt has lines wider than 78 columns: $wide"
! LC_ALL=C grep -q '[^ -~'$'\r'']' "$guide" || fail "Guide.txt holds more than printable ASCII"
plain=$(tr -d '\r' <"$guide")
[ "$(wc -l <<<"$plain")" -gt 300 ] || fail "Guide.txt has only $(wc -l <<<"$plain") lines"
head -1 <<<"$plain" | grep -q "^parvex-host $version: " || fail "Guide.txt does not start with its title"
marks=$(grep -nE '^#|`|\*\*|\]\(|^ {0,3}[-*+] |^ {0,3}[0-9]+\. |^ {0,3}\||(^|[^A-Za-z0-9_])__[^_]+__([^A-Za-z0-9_]|$)' <<<"$plain")
[ -z "$marks" ] || fail "Guide.txt holds Markdown marks: $marks"

# Made from the README's part on the tool: its headings in order, in capitals, and its code lines as they
# stand; the paragraphs before its first heading are the repository's and stay out.
readme=$source_root/README.md
part=$(awk '/^## / { if (inside) exit; inside = ($0 == "## Trying it without NeoBook: parvex-host"); next }
  inside && /^### / { guided = 1 } guided' "$readme")
[ -n "$part" ] || fail "README.md has no \"## Trying it without NeoBook: parvex-host\" part with headings"
expected_headings=$(sed -n 's/^### //p' <<<"$part" | tr -d '`' | tr '[:lower:]' '[:upper:]')
guide_headings=$(grep -xE "[A-Z][A-Z0-9 ,.()/'-]*" <<<"$plain")
[ "$guide_headings" = "$expected_headings" ] ||
  fail "Guide.txt's headings are not the README's: $(tr '\n' ';' <<<"$guide_headings")"
while IFS= read -r code; do
  grep -qxF -- "$code" <<<"$plain" || fail "Guide.txt lacks the README's line '$code'"
done < <(grep '^    ' <<<"$part")

# What an author needs: running the tool on Windows and under Wine, the commands, and the interface.
for heading in 'WHAT THE ZIP HOLDS' 'RUNNING IT' 'WRITING A PLUG-IN' 'THE ENTRY POINTS' 'THE HOST PROCEDURES' \
  'HOST STRING SLOTS' 'BUILDING A PLUG-IN' "READING THE TOOL'S MESSAGES" 'EXIT STATUS' 'SCRIPTS'; do
  grep -qxF "$heading" <<<"$plain" || fail "Guide.txt has no part '$heading'"
done
for text in 'parvex-host.exe --plugin' 'WINEARCH=win32' 'wineboot' 'fonts-wine' 'wine parvex-host.exe' \
  'xvfb-run' '--timeout MS' '--press TEXT' 'GlobalAlloc(GPTR, length + 1)' 'GlobalFree' 'nbMessage' \
  '__declspec(dllexport)' 'exports each of them twice' 'extern "C"' 'Visual C++' 'libstdc++-6.dll' '-g' \
  'DWARF' 'nb_plugin.h' 'nb_plugin.def' 'DllMain returning FALSE' '64-bit DLL'; do
  grep -qF -- "$text" <<<"$plain" || fail "Guide.txt lacks '$text'"
done
# The seven entry points with their ordinals, and their .def lines; the six host procedures in the order
# the host hands them over.
ordinal=1
for entry in nbEditAction@8 nbExecAction@8 nbInitPlugIn@16 nbMessage@8 nbRegisterInterfaceAccess@4 \
  nbRegisterPlugIn@16 nbRegisterScriptProcessor@4; do
  grep -qE "^$ordinal +_$entry " <<<"$plain" || fail "Guide.txt's table of entry points lacks $ordinal _$entry"
  grep -qxF "        _$entry = $entry @$ordinal" <<<"$plain" || fail "Guide.txt lacks the .def line of $entry"
  grep -qxF "    _$entry = $entry @$ordinal"$'\r' "$work/nb_plugin.def" || fail "nb_plugin.def lacks _$entry"
  ordinal=$((ordinal + 1))
done
procedures=$(grep -oE '^host[A-Za-z]+  ' <<<"$plain" | tr -d ' ' | tr '\n' ' ')
[ "$procedures" = "hostAddAction hostAddFile hostGetVariable hostSetVariable hostRunScript hostInterface " ] ||
  fail "Guide.txt's host procedures, in order: $procedures"
# Nothing of the repository: its scripts, folders and README are not in the zip.
for text in 'scripts/' 'build/' 'tests/' 'docs/' 'interface/' 'dist/' 'README' 'For maintainers' 'PARVEX_'; do
  ! grep -qF -- "$text" <<<"$plain" || fail "Guide.txt holds '$text', which the zip does not hold"
done

# The header and .def are the ones the tests' sample plug-in is built from, and suffice to build it: the
# sample's source beside the zip's two files and nothing else, warnings as errors, gives the seven exports
# under their names at ordinals 1 to 7.
for file in nb_plugin.h nb_plugin.def; do
  tr -d '\r' <"$work/$file" | cmp -s - "$source_root/interface/$file" || fail "$file is not interface/$file"
done
sample=$(mktemp -d)
trap 'rm -rf "$work" "$sample"' EXIT
cp "$source_root/tests/sample/sample_plugin.cpp" "$work/nb_plugin.h" "$work/nb_plugin.def" "$sample/"
if (cd "$sample" && i686-w64-mingw32-g++ -shared -O2 -Wall -Wextra -Werror -fno-exceptions -static -s \
  -o sample.dll sample_plugin.cpp nb_plugin.def) 2>"$sample/errors"; then
  # Each name with its place in the export table; the ordinal is the place plus the table's base.
  table=$(i686-w64-mingw32-objdump -p "$sample/sample.dll")
  base=$(sed -nE 's/^Ordinal Base[[:space:]]+([0-9]+).*/\1/p' <<<"$table" | head -1)
  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" |
    sed -nE 's/^[[:space:]]*\[ *([0-9]+)\].*[[:space:]]([^[:space:]]+)$/\1 \2/p' |
    while read -r place exported; do echo "$((place + base)) $exported"; done | tr '\n' ';')
  expected='1 _nbEditAction@8;2 _nbExecAction@8;3 _nbInitPlugIn@16;4 _nbMessage@8;5 _nbRegisterInterfaceAccess@4;6 _nbRegisterPlugIn@16;7 _nbRegisterScriptProcessor@4;'
  [ "$exports" = "$expected" ] || fail "the sample built from the zip's files exports: $exports"
else
  fail "the sample plug-in does not build from the zip's header and .def: $(cat "$sample/errors")"
fi

[ $failures -eq 0 ] && echo "ok" || exit 1
