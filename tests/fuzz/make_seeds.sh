#!/usr/bin/env bash
# Writes the committed seed corpus for fuzz_convert: NAME '\n' RATE '\n' CONTENT.
set -euo pipefail
out="$(dirname "$0")/seeds"
mkdir -p "$out"
seed() { printf '%s\n%s\n' "$2" "$3" > "$out/$1"; head -c "$4" /dev/zero | tr '\0' "$5" >> "$out/$1"; }
seed vmf     BELL.VMF              8000        200 '\200'
seed vmf_low bell.vmf              11025       128 '\377'
seed v8      BELL.V8               22050       40  '\001'
seed v8_low  snd/bell.v8           -1          17  '\177'
seed raw     BELL                  70000       9   'A'
seed dots    A.B.V8                44100       16  'B'
seed parent  ../sounds/bell.vmf    '  +8000Hz' 130 'C'
seed climb   ../../x.V8/BELL       123456789012345678901 20 'D'
seed dirdot  snd.x/sub/BELL.RAW    0           3   'E'
seed inplace SONG.iff              8000        5   'F'
seed dosname 'SOUNDS.OLD\BELL.VMF' 8000        129 'G'
seed drive   'C:BELL.V8'           8000        16  'H'
seed short   SHORT.VMF             8000        100 'I'
seed badrate BELL.V8               x8000       20  'J'
seed dir     snd/                  8000        0   'K'
