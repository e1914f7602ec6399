# Sourced by the package checks: counting what fails, and opening the one zip of a kind in the dist folder.

shopt -s nullglob # a glob that matches nothing gives nothing, here and in the checks
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# open_package DIST PATTERN FILES: finds the one zip in DIST that matches PATTERN (and stops the check when
# there is not exactly one), checks that it holds exactly FILES (sorted, blank-separated, no folders) and
# unpacks it. Sets zip, name, and work, a folder removed on exit that holds the unpacked files.
open_package() {
  local dist=$1 pattern=$2 files=$3 zips listed
  zips=("$dist"/$pattern)
  if [ ${#zips[@]} -ne 1 ]; then
    echo "FAIL: expected one $pattern in $dist, found ${#zips[@]} (run scripts/package)" >&2
    exit 1
  fi
  zip=${zips[0]}
  name=$(basename "$zip")
  echo "checking $zip"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT

  listed=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
  [ "$listed" = "$files " ] || fail "$name holds: $listed"
  unzip -q "$zip" -d "$work" || fail "$name does not unpack"
}
