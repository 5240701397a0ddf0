#!/usr/bin/env bash
# Builds every release artefact twice and compares the bytes: once in this checkout, once in a
# fresh clone of it at another, longer path (with the checkout's uncommitted changes to tracked
# files applied), under another umask and time zone and at a later time. The two SHA256SUMS must
# be identical; where they differ, the differing files are named.
# Needs: what scripts/release.sh needs.
set -euo pipefail
cd "$(dirname "$0")/.."

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

echo "== reproducible: build in $PWD"
bash scripts/release.sh >/dev/null

clone="$scratch/a/longer/path/to/another/clone"
git clone -q --no-hardlinks . "$clone"
git diff HEAD --binary >"$scratch/changes.diff"
if [[ -s "$scratch/changes.diff" ]]; then
  echo "applying the checkout's uncommitted changes to the clone"
  git -C "$clone" apply --binary "$scratch/changes.diff"
fi

echo "== reproducible: build in $clone"
(cd "$clone" && umask 0077 && TZ=Pacific/Kiritimati bash scripts/release.sh >/dev/null)

echo "== first build ($PWD/dist)"
cat dist/SHA256SUMS
echo "== second build ($clone/dist)"
cat "$clone/dist/SHA256SUMS"
if ! cmp -s dist/SHA256SUMS "$clone/dist/SHA256SUMS"; then
  for file in dist/*; do
    cmp -s "$file" "$clone/$file" || echo "differs: $(basename "$file")" >&2
  done
  echo "FAILED: the two builds made different artefacts" >&2
  exit 1
fi
echo "the two builds made byte-identical artefacts"
