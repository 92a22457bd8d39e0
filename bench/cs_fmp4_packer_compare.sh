#!/bin/sh
# Whole-process comparison of the fMP4 packer with ffmpeg's fragmenting MP4
# muxer on the same 5-minute 1080p30 H.264 + AAC clip: each reads the
# elementary streams and writes one fragment per frame; ffmpeg writes to
# /dev/null, the packer drops the fragments. Prints elapsed seconds and peak
# resident memory of both processes.
#
#   bench/cs_fmp4_packer_compare.sh [path/to/cs_fmp4_packer_bench]
set -eu
BIN=${1:-build/bench/cs_fmp4_packer_bench}
CACHE=${ZR_BENCH_CACHE:-$HOME/.cache/zr_iot_bench}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

"$BIN" --pack-once >/dev/null   # makes the clip on first use
/usr/bin/time -v "$BIN" --pack-once >/dev/null 2>"$TMP/ours"
/usr/bin/time -v ffmpeg -nostdin -v error -y -framerate 30 -i "$CACHE/video_1080p30.h264" -i "$CACHE/audio_16k.aac" \
  -map 0:v -map 1:a -c copy -bsf:a aac_adtstoasc -f mp4 -movflags frag_every_frame+empty_moov+default_base_moof /dev/null 2>"$TMP/ffmpeg"

report() {
  printf '%-8s elapsed %s  user+sys %s s  max RSS %s KiB\n' "$1" \
    "$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "$2")" \
    "$(awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$2")" \
    "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$2")"
}
report packer "$TMP/ours"
report ffmpeg "$TMP/ffmpeg"
printf 'input    %s KiB\n' "$(( ($(stat -c %s "$CACHE/video_1080p30.h264") + $(stat -c %s "$CACHE/audio_16k.aac")) / 1024 ))"
