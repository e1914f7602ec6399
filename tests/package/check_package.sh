#!/usr/bin/env bash
# Checks the release package that scripts/package wrote: its files, that the DLL in it (under both its
# names) is the shipped one, the licence, its checksums, the guide, that the same sources give the same zip,
# and that the version in its name is the one in the DLL's own version record.
# With a fourth argument, the package script, it also builds the package twice more and compares.
# Usage: check_package.sh DIST_DIR SHIPPED_DLL README [PACKAGE_SCRIPT]
set -uo pipefail

dist=$1 shipped=$2 readme=$3 rebuild=${4:-}
root=$(cd "$(dirname "$readme")" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/open_package.sh"
# The files, exactly: nothing missing, nothing extra, no folders.
open_package "$dist" 'Parvex-*.zip' "Guide.txt LICENSE Parvex.dll Parvex.nbp SHA256SUMS"

# The DLL is the one the release build made, and the .nbp is the same file.
[ -f "$shipped" ] || fail "no shipped DLL at $shipped"
cmp -s "$work/Parvex.dll" "$shipped" || fail "Parvex.dll in $name is not $shipped"
cmp -s "$work/Parvex.nbp" "$shipped" || fail "Parvex.nbp in $name is not $shipped"

# The licence: the project's own, with Windows line ends.
licence=$root/LICENSE
[ -f "$licence" ] || fail "the project has no LICENSE"
grep -q '^MIT License$' "$licence" || fail "LICENSE is not the MIT licence"
grep -q '^Copyright (c) 2026 The Parvex developers$' "$licence" || fail "LICENSE names another holder or year"
cmp -s "$work/LICENSE" <(sed 's/$/\r/' "$licence") ||
  fail "LICENSE in $name is not the project's with CRLF line ends"

# SHA256SUMS covers the other files, and their contents match.
covered=$(awk '{ print $2 }' "$work/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')
[ "$covered" = "Guide.txt LICENSE Parvex.dll Parvex.nbp " ] || fail "SHA256SUMS covers: $covered"
(cd "$work" && sha256sum --quiet --strict -c SHA256SUMS) || fail "SHA256SUMS does not match the files"

# The guide is plain Windows text: every line ends in CRLF (the last one too), none is wider than 78
# columns, all is ASCII, and no Markdown mark is left.
guide=$work/Guide.txt
[ "$(tail -c 2 "$guide" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "Guide.txt does not end in CRLF"
bare=$(grep -c $'[^\r]$\|^$' "$guide")
[ "$bare" -eq 0 ] || fail "Guide.txt has $bare line(s) without CRLF"
! grep -q $'\r.' "$guide" || fail "Guide.txt has a CR inside a line"
wide=$(tr -d '\r' <"$guide" | awk 'length > 78 { print NR ": " length " columns" }')
[ -z "$wide" ] || fail "Guide.txt has lines wider than 78 columns: $wide"
! LC_ALL=C grep -q '[^ -~'$'\r'']' "$guide" || fail "Guide.txt holds more than printable ASCII"
plain=$(tr -d '\r' <"$guide")
marks=$(grep -nE '^#|`|\*\*|__|\]\(|^ {0,3}[-*+] |^ {0,3}[0-9]+\. |\|' <<<"$plain")
[ -z "$marks" ] || fail "Guide.txt holds Markdown marks: $marks"

# It is made from the README's part for authors: its headings in order, in capitals, and its code lines
# as they stand.
authors=$(awk '/^## / { if (inside) exit; inside = ($0 == "## For authors"); next } inside' "$readme")
[ -n "$authors" ] || fail "$readme has no \"## For authors\" section"
expected_headings=$(sed -n 's/^### //p' <<<"$authors" | tr -d '`' | tr '[:lower:]' '[:upper:]')
guide_headings=$(grep -xE '[A-Z][A-Z0-9 ,.()/-]*' <<<"$plain" | grep -vx 'LICENSE\|SHA256SUMS')
[ "$guide_headings" = "$expected_headings" ] ||
  fail "Guide.txt's headings are not the README's: $(tr '\n' ';' <<<"$guide_headings")"
while IFS= read -r code; do
  grep -qxF -- "$code" <<<"$plain" || fail "Guide.txt lacks the README's line '$code'"
done < <(grep '^    ' <<<"$authors")

# What an author needs: both files named, installing from the plug-in options and removing, the action's
# parameters, the time-out's forms and the outcomes, the editor, the example, and what was tested where.
for heading in INSTALLING REMOVING 'THE ACTION' 'HOW THE TIME-OUT IS READ' 'THE OUTCOME' 'THE EDITOR' \
  EXAMPLE 'WHAT WAS TESTED'; do
  grep -qxF "$heading" <<<"$plain" || fail "Guide.txt has no part '$heading'"
done
for text in 'Parvex.nbp' 'Parvex.dll' 'LICENSE' "plug-in options" 'remove' \
  'zk_Tandrel "MSG Title" "MSG Text" "Style" "Icon" "TimeOut"' 'Yes/No/Cancel' 'Asterisk' '&H3E8' \
  '" 2500"' 'Timeout' '[zk_MSGBox_Status]' 'If "[zk_MSGBox_Status]" "=" "Yes"' 'DPI' 'under Wine on Linux' \
  'not been run in NeoBook itself'; do
  grep -qF -- "$text" <<<"$plain" || fail "Guide.txt lacks '$text'"
done
for text in '## For maintainers' 'parvex-host' 'scripts/' 'import list'; do
  ! grep -qF -- "$text" <<<"$plain" || fail "Guide.txt holds '$text', which is not for authors"
done

# Reproducible: two more builds of the package, seconds apart (a zip's times have two-second steps) and
# under another umask, give the same bytes as the one checked.
if [ -n "$rebuild" ]; then
  "$rebuild" "$work/again1" >/dev/null || fail "scripts/package failed"
  sleep 2
  (umask 077 && "$rebuild" "$work/again2" >/dev/null) || fail "scripts/package failed"
  for again in "$work"/again1/Parvex-*.zip "$work"/again2/Parvex-*.zip; do
    cmp -s "$zip" "$again" || fail "a second build of the package differs: $(cmp "$zip" "$again" 2>&1)"
  done
fi

# The DLL's version record, read from the PE file: resource directory -> RT_VERSION -> VS_VERSIONINFO.
dll=$work/Parvex.dll
u16() { od -An -v -t u2 --endian=little -j "$1" -N 2 "$dll" | tr -d ' '; }
u32() { od -An -v -t u4 --endian=little -j "$1" -N 4 "$dll" | tr -d ' '; }
rva_to_offset() { # RVA -> file offset, through the section table
  local i s va size raw
  for ((i = 0; i < sections; i++)); do
    s=$((section_table + 40 * i))
    va=$(u32 $((s + 12)))
    size=$(u32 $((s + 16)))
    raw=$(u32 $((s + 20)))
    if (($1 >= va && $1 < va + size)); then
      echo $(($1 - va + raw))
      return
    fi
  done
  echo -1
}
# The entry with the given id in the resource directory at DIR (an offset into the resource section), or
# the first entry when no id is given; prints its target offset within the resource section.
resource_entry() {
  local dir=$1 id=${2:-} named ids i e
  named=$(u16 $((rsrc + dir + 12)))
  ids=$(u16 $((rsrc + dir + 14)))
  for ((i = 0; i < named + ids; i++)); do
    e=$((rsrc + dir + 16 + 8 * i))
    if [ -z "$id" ] || [ "$(u32 "$e")" = "$id" ]; then
      echo $(($(u32 $((e + 4))) & 0x7fffffff))
      return
    fi
  done
  echo -1
}

# The version block as 16-bit words: every length and 32-bit alignment inside it is even in words.
words=()
even() { echo $((($1 + 1) & ~1)); }
key_at() { # the NUL-terminated UTF-16 key (ASCII) at word index $1; sets key, and after to the next word
  local i=$1
  key=""
  while ((${words[i]:-0} != 0)); do
    key+=$(printf '%b' "\\x$(printf %02x "${words[i]}")")
    i=$((i + 1))
  done
  after=$((i + 1))
}

# Prints the version record's fixed numbers and its strings, one "field value" a line.
version_from_dll() {
  [ "$(od -An -c -N 2 "$dll" | tr -d ' ')" = "MZ" ] || { echo "not a PE file"; return 1; }
  local pe optional magic type name lang block size
  pe=$(u32 60)
  [ "$(u32 "$pe")" = "17744" ] || { echo "no PE signature"; return 1; } # "PE\0\0"
  sections=$(u16 $((pe + 6)))
  optional=$((pe + 24))
  section_table=$((optional + $(u16 $((pe + 20)))))
  magic=$(u16 "$optional")
  [ "$magic" = "267" ] || { echo "not a PE32 file (magic $magic)"; return 1; }
  # Data directory 2, the resources, follows PE32's 96 bytes of optional header.
  rsrc=$(rva_to_offset "$(u32 $((optional + 96 + 16)))")
  ((rsrc >= 0)) || { echo "no resource section"; return 1; }
  type=$(resource_entry 0 16) # RT_VERSION
  ((type >= 0)) || { echo "no version resource"; return 1; }
  name=$(resource_entry "$type")
  lang=$(resource_entry "$name")
  block=$(rva_to_offset "$(u32 $((rsrc + lang)))")
  size=$(u32 $((rsrc + lang + 4)))
  read -r -a words < <(od -An -v -t u2 --endian=little -j "$block" -N "$size" "$dll" | tr '\n' ' ')

  key_at 3
  [ "$key" = "VS_VERSION_INFO" ] || { echo "version block key '$key'"; return 1; }
  local f
  f=$(even "$after")
  # VS_FIXEDFILEINFO: signature, structure version, file version MS and LS, product version MS and LS.
  (((words[f] | words[f + 1] << 16) == 0xFEEF04BD)) || { echo "no VS_FIXEDFILEINFO signature"; return 1; }
  echo "fixed-file ${words[f + 5]}.${words[f + 4]}.${words[f + 7]}.${words[f + 6]}"
  echo "fixed-product ${words[f + 9]}.${words[f + 8]}.${words[f + 11]}.${words[f + 10]}"

  # The children: StringFileInfo, then one string table, then String entries, each a key and a text.
  local node end table table_end entry entry_end entry_key
  node=$(even $((f + words[1] / 2)))
  end=$((words[0] / 2))
  while ((node < end)); do
    key_at $((node + 3))
    if [ "$key" = "StringFileInfo" ]; then
      table=$(even "$after")
      table_end=$((table + words[table] / 2))
      key_at $((table + 3))
      entry=$(even "$after")
      while ((entry < table_end)); do
        entry_end=$((entry + words[entry] / 2))
        key_at $((entry + 3))
        entry_key=$key
        key_at "$(even "$after")"
        echo "string-$entry_key $key"
        entry=$(even "$entry_end")
      done
    fi
    node=$(even $((node + words[node] / 2)))
  done
}

record=$(version_from_dll) || fail "cannot read the version record of Parvex.dll: $record"
name_version=${name#Parvex-}
name_version=${name_version%.zip}
[[ $name_version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$name does not carry a four-part version"
for field in fixed-file fixed-product string-FileVersion string-ProductVersion; do
  value=$(awk -v f="$field" '$1 == f { print $2 }' <<<"$record")
  [ "$value" = "$name_version" ] || fail "$field in Parvex.dll is '$value', the package's name says $name_version"
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "$name: files, DLL, licence, checksums, guide, reproducibility and version $name_version all match"
