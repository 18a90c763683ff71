#!/usr/bin/env bash
# Speaks the engine self-test phrase into a 16 kHz mono 16-bit WAV file: $1.
# espeak-ng writes 22,050 Hz; sox converts it repeatably (-R) and without dither (-D), so every
# build embeds the same bytes.
set -euo pipefail
out="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 160 -w "$tmp/phrase.wav" \
  "Hello everyone. This is a short test of live interpretation. Can you hear me clearly?"
sox -R -D "$tmp/phrase.wav" -r 16000 -c 1 -b 16 -e signed-integer "$tmp/phrase16k.wav"
mv "$tmp/phrase16k.wav" "$out"
