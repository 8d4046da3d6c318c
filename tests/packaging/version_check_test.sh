#!/usr/bin/env bash
# .ci/version-check against a table of small changelogs: each case is a
# repository of its own, made here, whose one earlier commit is the previous
# release, with the check copied in as it is.
#
#   bash tests/packaging/version_check_test.sh [CHECK]
#
# CHECK is the script to try (.ci/version-check beside this tree unless
# given). Prints one line a case; exits 1 when any case goes otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
check=${1:-$here/.ci/version-check}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One entry of a changelog, for `version`.
entry() {
  printf 'tolvane-server (%s) unstable; urgency=medium\n\n  * A change.\n\n' "$1"
  printf ' -- Tolvane maintainers <maintainers@tolvane.invalid>  Sun, 03 Jan 2027 00:00:00 +0000\n\n'
}

# A changelog of `versions` (newest first); "!" stands for a line that is no
# part of a changelog, where a parse warning is wanted.
changelog() {
  local v
  for v in "$@"; do
    if [ "$v" = '!' ]; then
      printf 'this line is no part of a changelog\n\n'
    else
      entry "$v"
    fi
  done
}

git_quiet() {
  git -c user.name=test -c user.email=test@tolvane.invalid -c init.defaultBranch=main "$@" >/dev/null
}

# Runs one case: the repository's first commit holds an older release, its
# second the previous release (`previous`'s changelog, the newest's entries
# but its first), and the tree the newest changelog. `commit` names what
# packaging/previous-release gives: the previous release's commit (good),
# the older one (wrong), 12 digits of it (short), or one nowhere (missing).
failures=0
run_case() {
  local status=$1 previous=$2 form=$3 commit=$3 says=$4
  shift 4
  local repo
  repo=$(mktemp -d "$work/case.XXXX")
  mkdir -p "$repo/.ci" "$repo/packaging/debian"
  cp "$check" "$repo/.ci/version-check"
  # The one reading of the changelog's version, which the check uses.
  cp "$here/packaging/release-version" "$repo/packaging/release-version"
  git_quiet -C "$repo" init
  changelog 0.1.0-1 >"$repo/packaging/debian/changelog"
  git_quiet -C "$repo" add -A
  git_quiet -C "$repo" commit -m older
  local older made
  older=$(git -C "$repo" rev-parse HEAD)
  local entries=("$@")
  changelog "${entries[@]:1}" >"$repo/packaging/debian/changelog"
  git_quiet -C "$repo" commit -am previous
  made=$(git -C "$repo" rev-parse HEAD)
  changelog "${entries[@]}" >"$repo/packaging/debian/changelog"
  case $commit in
  good) commit=$made ;;
  wrong) commit=$older ;;
  short) commit=${made:0:12} ;;
  missing) commit=0123456789abcdef0123456789abcdef01234567 ;;
  esac
  printf 'version=%s\ncommit=%s\n' "$previous" "$commit" >"$repo/packaging/previous-release"
  local out got=0
  out=$(bash "$repo/.ci/version-check" 2>&1) || got=$?
  local name="${entries[*]} over $previous ($form commit)"
  if [ "$got" != "$status" ] || [[ $out != *"$says"* ]]; then
    printf 'FAILED  %s: status %s, wanted %s with "%s"; it said:\n%s\n' "$name" "$got" "$status" "$says" "$out"
    failures=$((failures + 1))
  else
    printf 'ok      %s: status %s\n' "$name" "$got"
  fi
}

#        status previous commit  what it says                  the changelog, newest first
run_case 0 1.1.0-1 good "version 1.2.0-1 sorts above" 1.2.0-1 1.1.0-1 1.0.1-1
run_case 0 1.1.0-1 good "version 1.1.0-2 sorts above" 1.1.0-2 1.1.0-1
run_case 0 1.9.0-1 good "version 1.10.0-1 sorts above" 1.10.0-1 1.9.0-1
run_case 1 1.10.0-1 good "1.9.0-1 does not sort above the previous release 1.10.0-1" 1.9.0-1 1.10.0-1
run_case 1 1.1.0-1 good "1.1.0-1 does not sort above the previous release 1.1.0-1" 1.1.0-1 1.0.1-1
run_case 1 1.1.0-1 good "1.1.0-1 comes before 1.2.0-1 but does not sort above it" 1.3.0-1 1.1.0-1 1.2.0-1
run_case 1 1.1.0-1 good "1.1.0-1 comes before 1.1.0-1 but does not sort above it" 1.2.0-1 1.1.0-1 1.1.0-1
run_case 1 1.1.0-1 good "changelog: dpkg-parsechangelog: warning:" 1.2.0-1 1.1.0-1 '!' 1.0.1-1
run_case 1 1.1.0-1 short "no version= and commit= (40 hex digits)" 1.2.0-1 1.1.0-1
run_case 1 1.1.0-1 wrong "made 0.1.0-1, not 1.1.0-1" 1.2.0-1 1.1.0-1
run_case 1 1.1.0-1 missing "is not in this repository" 1.2.0-1 1.1.0-1

if [ "$failures" -ne 0 ]; then
  echo "$failures cases of .ci/version-check went otherwise"
  exit 1
fi
echo "every case of .ci/version-check went as it should"
