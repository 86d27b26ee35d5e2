#!/bin/sh
# The shipped scripts are known to every castplug.so a host loads: the one installed by
# cmake --install and the given ones of the build tree. Each must have the scripts folder
# beside it holding the shipped scripts, and list exactly those as its known scripts when
# plughost asks it.
# usage: scripts_beside.sh <cmake> <build dir> <plughost> <shipped scripts> <castplug.so>...
set -u
cmake=$1
build=$2
plughost=$3
shipped=$4
shift 4
folder="KELMOR Tarvel.ZQ Metaparsers"
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/castplug_install_XXXXXX") || exit 1
trap 'rm -rf "$prefix"' EXIT
if ! "$cmake" --install "$build" --prefix "$prefix" > "$prefix.log" 2>&1; then
  cat "$prefix.log"
  rm -f "$prefix.log"
  echo "FAIL: cmake --install"
  exit 1
fi
rm -f "$prefix.log"
installed=$(find "$prefix" -name castplug.so)
[ -n "$installed" ] || fail "no castplug.so installed under $prefix"

# The known scripts as the plug-in writes them: names without .lua, in byte order.
expected=$(cd "$shipped" && ls *.lua | LC_ALL=C sort | sed 's/\.lua$//; s/.*/"&"/' |
           paste -sd, -)
expected="\"known_scripts\":[$expected]"

IFS='
'
for so in $installed "$@"; do
  beside="$(dirname "$so")/$folder"
  for script in "$shipped"/*.lua; do
    cmp -s "$script" "$beside/$(basename "$script")" ||
      fail "$(basename "$script") is not in the scripts folder beside $so"
  done
  answer=$(printf '{"get":null}\n' | "$plughost" run "$so" --seconds 0 --json - 2>/dev/null)
  case $answer in
    *"$expected"*) echo "$so: $expected" ;;
    *) fail "$so does not list $expected: $(echo "$answer" | grep -o '"known_scripts":[^]]*]')" ;;
  esac
done
[ $failed -eq 0 ] && echo OK
exit $failed
