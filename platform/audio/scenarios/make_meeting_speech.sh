#!/usr/bin/env bash
# Speaks what the shipped scenario's meeting application plays into a mono WAV file: $1.
# espeak-ng comes from scripts/setup.
set -euo pipefail
out="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 150 -w "$tmp/speech.wav" \
  "Good morning, everyone. Thank you for joining the weekly planning meeting. \
First, let us review the release schedule. The testing phase ends on Friday, \
and the team will share the final report next Monday. Are there any questions before we continue?"
mv "$tmp/speech.wav" "$out"
