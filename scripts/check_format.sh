#!/usr/bin/env bash
# Fails when a C or C++ source file differs from what clang-format (.clang-format) makes of it.
# Every failure says what is wrong: the files not formatted, a missing tool, or clang-format's own
# error.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check_format: clang-format not found in PATH (Debian package clang-format; bash scripts/install-deps.sh installs it)"
  exit 1
fi
if ! listed=$(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' '*.hpp' 2>&1); then
  echo "check_format: cannot list the sources with git (is this a git checkout?): $listed"
  exit 1
fi
files=()
while IFS= read -r f; do
  if [ -n "$f" ] && [ -f "$f" ]; then files+=("$f"); fi
done <<<"$listed"
if [ ${#files[@]} -eq 0 ]; then
  echo "check_format: no C or C++ source found"
  exit 1
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$report"; then
  unformatted=$(grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u || true)
  if [ -n "$unformatted" ]; then
    sed 's/^/  not formatted: /' <<<"$unformatted"
    echo "check_format: run clang-format -i on the files above"
  else
    # clang-format failed without naming a file it would change: show what it said.
    head -n 20 "$report" | sed 's/^/  /'
    echo "check_format: clang-format $(clang-format --version 2>/dev/null | head -n 1) failed (its output above)"
  fi
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
