#!/usr/bin/env bash
# Regenerates the seed corpus of the fuzz targets, fuzz/corpus/<target>/:
# a handful of real files per target, a few KB each, made by independent
# writers (ffmpeg, mkvmerge, GStreamer, opusenc, oggenc, lame, sox), each
# behind the control bytes its target reads first. The committed files are
# what CI fuzzes from; this script is for people who want to remake them
# (the bytes differ with the tools' versions).
#
#   fuzz/make_corpus.sh
set -euo pipefail
cd "$(dirname "$0")"
for tool in ffmpeg mkvmerge gst-launch-1.0 opusenc oggenc lame sox python3; do
  command -v "$tool" > /dev/null || { echo "make_corpus: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
gst() { gst-launch-1.0 -q "$@" > /dev/null; }
# Short test sources: 0.1 s of tone, three 32x32 frames.
tone=(-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=0.1")
tone48=(-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=0.1")
frames=(-f lavfi -i "testsrc=size=32x32:rate=10:duration=0.3")
x264=(-c:v libx264 -preset ultrafast -g 2 -pix_fmt yuv420p)
aac=(-c:a aac -b:a 24k)

# seed <target> <name> <control bytes as \x escapes> <file>
seed() {
  mkdir -p "corpus/$1"
  { printf "$3"; cat "$4"; } > "corpus/$1/$2"
}

# Remade files only: the regress-* inputs (cases that once broke a bound)
# are kept as they are.
find corpus -type f ! -name 'regress-*' -delete 2>/dev/null || true
mkdir -p corpus

# --- ADTS: the first byte picks the chunk size (1 + byte % 64).
ff "${tone[@]}" "${aac[@]}" -f adts "$work/a.aac"
ff "${tone48[@]}" -ac 2 "${aac[@]}" -f adts "$work/stereo.aac"
gst audiotestsrc num-buffers=4 samplesperbuffer=1024 ! audio/x-raw,rate=22050,channels=1 \
  ! voaacenc bitrate=16000 ! audio/mpeg,stream-format=adts ! filesink location="$work/gst.aac"
seed adts_demuxer ffmpeg-whole '\x3f' "$work/a.aac"
seed adts_demuxer ffmpeg-stereo-bytes '\x00' "$work/stereo.aac"
seed adts_demuxer gstreamer-chunks '\x06' "$work/gst.aac"

# --- MP3: the same chunking byte.
sox -n -r 44100 -c 1 -b 16 "$work/tone.wav" synth 0.1 sine 440
lame --quiet -b 32 "$work/tone.wav" "$work/lame.mp3"
ff "${tone48[@]}" -c:a libmp3lame -b:a 32k "$work/ffmpeg.mp3"
gst audiotestsrc num-buffers=4 ! audio/x-raw,rate=32000,channels=2 ! lamemp3enc bitrate=32 \
  ! filesink location="$work/gst.mp3"
seed mp3_demuxer lame-whole '\x3f' "$work/lame.mp3"
seed mp3_demuxer ffmpeg-chunks '\x0a' "$work/ffmpeg.mp3"
seed mp3_demuxer gstreamer-bytes '\x00' "$work/gst.mp3"
lame --quiet -b 32 --add-id3v2 --tt Title --pad-id3v2-size 64 "$work/tone.wav" "$work/lame-id3.mp3"
seed mp3_demuxer lame-id3v2-chunks '\x05' "$work/lame-id3.mp3"

# --- FLV: the same chunking byte.
ff "${frames[@]}" "${tone[@]}" "${x264[@]}" "${aac[@]}" -shortest -f flv "$work/av.flv"
ff "${tone[@]}" "${aac[@]}" -f flv "$work/audio.flv"
gst videotestsrc num-buffers=3 ! video/x-raw,width=32,height=32 ! x264enc speed-preset=ultrafast \
  ! flvmux ! filesink location="$work/gst.flv"
seed flv_demuxer ffmpeg-av-whole '\x3f' "$work/av.flv"
seed flv_demuxer ffmpeg-audio-chunks '\x0c' "$work/audio.flv"
seed flv_demuxer gstreamer-video-bytes '\x00' "$work/gst.flv"

# --- Ogg: the same chunking byte.
sox -n -r 48000 -c 2 -b 16 "$work/tone48.wav" synth 0.1 sine 440
opusenc --quiet --bitrate 16 "$work/tone48.wav" "$work/opusenc.opus"
sox -n -r 48000 -c 1 -b 16 "$work/tone48-mono.wav" synth 0.1 sine 440
opusenc --quiet --bitrate 16 --framesize 20 "$work/tone48-mono.wav" "$work/opusenc-mono.opus"
oggenc --quiet -q 0 -o "$work/oggenc.ogg" "$work/tone.wav"
ff "${tone48[@]}" -c:a libopus -b:a 16k "$work/ffmpeg.opus"
gst audiotestsrc num-buffers=4 ! audio/x-raw,rate=48000,channels=1 ! opusenc ! oggmux \
  ! filesink location="$work/gst.opus"
seed ogg_demuxer opusenc-whole '\x3f' "$work/opusenc.opus"
seed ogg_demuxer oggenc-vorbis-chunks '\x1e' "$work/oggenc.ogg"
seed ogg_demuxer ffmpeg-opus-bytes '\x00' "$work/ffmpeg.opus"
seed ogg_demuxer gstreamer-opus-chunks '\x07' "$work/gst.opus"
# A chain (a second link like the first, then one that differs), and Theora
# beside Opus.
opusenc --quiet --bitrate 16 --framesize 10 --serial 99 "$work/tone48.wav" "$work/opusenc-10ms.opus"
cat "$work/opusenc.opus" "$work/opusenc-10ms.opus" "$work/opusenc-mono.opus" > "$work/chain.opus"
seed ogg_demuxer opusenc-chain-chunks '\x11' "$work/chain.opus"
ff -f lavfi -i "testsrc=size=16x16:rate=5:duration=0.4" "${tone48[@]}" -c:v libtheora -q:v 0 \
  -c:a libopus -b:a 16k -shortest -f ogg "$work/theora-opus.ogg"
seed ogg_demuxer ffmpeg-theora-opus-whole '\x3f' "$work/theora-opus.ogg"

# --- MPEG-TS: byte 0 the chunk size ((b & 0x7f) * 3 + 1) and forced sync
# (bit 7), byte 1 how often finish is called (0: only at the end).
ff "${frames[@]}" "${tone[@]}" "${x264[@]}" "${aac[@]}" -shortest -f mpegts "$work/av.ts"
ff "${tone[@]}" -c:a libmp3lame -b:a 32k -f mpegts "$work/mp3.ts"
gst videotestsrc num-buffers=3 ! video/x-raw,width=32,height=32 ! x264enc speed-preset=ultrafast \
  ! mpegtsmux ! filesink location="$work/gst.ts"
seed ts_demuxer ffmpeg-av-packets '\x3e\x00' "$work/av.ts"
seed ts_demuxer ffmpeg-mp3-sync-finish '\xbe\x04' "$work/mp3.ts"
seed ts_demuxer gstreamer-video-chunks '\x05\x00' "$work/gst.ts"

# --- Generic demuxer: byte 0 bit 7 WebM, bit 6 the key below, bits 0-5 the
# chunk size (0: whole).
ff "${frames[@]}" "${tone[@]}" "${x264[@]}" "${aac[@]}" -shortest "$work/progressive.mp4"
ff "${frames[@]}" "${tone[@]}" "${x264[@]}" "${aac[@]}" -shortest -movflags +faststart "$work/faststart.mp4"
ff "${frames[@]}" "${x264[@]}" -movflags frag_keyframe+empty_moov+default_base_moof "$work/frag.mp4"
ff "${frames[@]}" "${x264[@]}" -movflags frag_keyframe+empty_moov+default_base_moof \
  -encryption_scheme cenc-aes-ctr -encryption_key 00112233445566778899aabbccddeeff \
  -encryption_kid 0123456789abcdef0123456789abcdef "$work/cenc.mp4"
ff "${frames[@]}" "${x264[@]}" -encryption_scheme cenc-aes-ctr \
  -encryption_key 00112233445566778899aabbccddeeff \
  -encryption_kid 0123456789abcdef0123456789abcdef "$work/cenc-progressive.mp4"
gst audiotestsrc num-buffers=4 ! audio/x-raw,rate=44100,channels=1 ! avenc_aac ! mp4mux \
  ! filesink location="$work/gst.mp4"
ff "${frames[@]}" "${tone48[@]}" -c:v libvpx -b:v 50k -c:a libopus -b:a 16k -shortest "$work/ffmpeg.webm"
mkvmerge -q -o "$work/mkvmerge.webm" --webm "$work/ffmpeg.webm"
gst audiotestsrc num-buffers=4 ! audio/x-raw,rate=48000,channels=1 ! opusenc ! webmmux \
  ! filesink location="$work/gst.webm"
seed demuxer mp4-ffmpeg-progressive '\x00' "$work/progressive.mp4"
seed demuxer mp4-ffmpeg-faststart-chunks '\x10' "$work/faststart.mp4"
seed demuxer mp4-ffmpeg-fragmented-bytes '\x01' "$work/frag.mp4"
seed demuxer mp4-ffmpeg-cenc-fragmented-keyed '\x40' "$work/cenc.mp4"
seed demuxer mp4-ffmpeg-cenc-progressive-keyed-chunks '\x5f' "$work/cenc-progressive.mp4"
seed demuxer mp4-gstreamer '\x07' "$work/gst.mp4"
seed demuxer webm-ffmpeg '\x80' "$work/ffmpeg.webm"
seed demuxer webm-mkvmerge-chunks '\x93' "$work/mkvmerge.webm"
seed demuxer webm-gstreamer-bytes '\x81' "$work/gst.webm"

# --- WAV parse: the whole file, no control byte.
seed wav_parse sox-s16-mono '' "$work/tone.wav"
ff "${tone48[@]}" -t 0.03 -ac 2 -c:a pcm_s24le "$work/s24.wav"
seed wav_parse ffmpeg-s24-stereo '' "$work/s24.wav"
ff "${tone[@]}" -c:a pcm_u8 "$work/u8.wav"
seed wav_parse ffmpeg-u8 '' "$work/u8.wav"
gst audiotestsrc num-buffers=2 ! audio/x-raw,format=F32LE,rate=16000,channels=1 ! wavenc \
  ! filesink location="$work/gst.wav"
seed wav_parse gstreamer-f32 '' "$work/gst.wav"

# --- CENC: byte 0 the per-sample IV size (0, 8, 16, 12 by its low two
# bits), byte 1 where the `senc` payload ends; then the payload of ffmpeg's
# largest `senc` box and the first sample's bytes.
python3 - "$work/cenc-progressive.mp4" corpus/cenc <<'EOF'
import math, os, struct, sys
data = open(sys.argv[1], "rb").read()
# The largest `senc` box.
boxes = []
at = data.find(b"senc")
while at >= 0:
    size = struct.unpack(">I", data[at - 4:at])[0]
    boxes.append((size, at - 4))
    at = data.find(b"senc", at + 4)
size, at = max(boxes)
payload = data[at + 8:at + size]
mdat = data.index(b"mdat") + 4
sample = data[mdat:mdat + 256]
os.makedirs(sys.argv[2], exist_ok=True)
body = payload + sample
split = min(255, math.ceil(255 * len(payload) / len(body)))
for name, iv, cut in (("ffmpeg-iv8", 1, split), ("ffmpeg-iv16-all-payload", 2, 255),
                      ("ffmpeg-iv8-constant-iv", 1 | 4, split)):
    open(os.path.join(sys.argv[2], name), "wb").write(bytes([iv, cut]) + body)
EOF

# --- Video decode session: byte 0 the codec (0 H.264, 1 HEVC), no
# configuration; then each access unit of an Annex B stream (split at its
# access unit delimiters) behind a flag byte (bit 0 key, bit 2 poll) and a
# 2-byte big-endian length.
ff "${frames[@]}" "${x264[@]}" -x264-params aud=1 -f h264 "$work/x264.h264"
ff "${frames[@]}" -c:v libx265 -preset ultrafast -x265-params aud=1:keyint=2:log-level=error \
  -pix_fmt yuv420p -f hevc "$work/x265.hevc"
gst videotestsrc num-buffers=3 ! video/x-raw,width=32,height=32 \
  ! x264enc speed-preset=ultrafast aud=true key-int-max=2 ! video/x-h264,stream-format=byte-stream \
  ! filesink location="$work/gst.h264"
python3 - corpus/video_decode "$work" <<'EOF'
import os, re, sys
out, work = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
def units(data, aud):
    starts = [m.start() for m in re.finditer(re.escape(aud), data)]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
for name, codec, path, aud in (("ffmpeg-x264", 0, "x264.h264", b"\x00\x00\x00\x01\x09"),
                               ("ffmpeg-x265", 1, "x265.hevc", b"\x00\x00\x00\x01\x46\x01"),
                               ("gstreamer-x264", 0, "gst.h264", b"\x00\x00\x00\x01\x09")):
    body = bytes([codec, 0])
    for i, unit in enumerate(units(open(os.path.join(work, path), "rb").read(), aud)):
        body += bytes([(1 if i % 2 == 0 else 0) | 4]) + len(unit).to_bytes(2, "big") + unit
    open(os.path.join(out, name), "wb").write(body)
EOF

# --- Opus decode session: byte 0 picks 48 kHz, mono, 20 ms frames at most
# (4 + 5 * 0 + 10 * 3); then the Ogg files' audio packets, each behind a
# one-byte length.
python3 - corpus/opus_decode_session "$work" <<'EOF'
import os, sys
out, work = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
def packets(data):
    at, pending = 0, b""
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        n = data[at + 26]
        pos = at + 27 + n
        for v in data[at + 27:at + 27 + n]:
            pending += data[pos:pos + v]
            pos += v
            if v < 255:
                yield pending
                pending = b""
        at = pos
for name, path in (("opusenc-mono", "opusenc-mono.opus"), ("gstreamer-mono", "gst.opus")):
    audio = [p for p in packets(open(os.path.join(work, path), "rb").read())
             if not p.startswith((b"OpusHead", b"OpusTags"))]
    body = bytes([34]) + b"".join(bytes([len(p)]) + p for p in audio if len(p) < 256)
    open(os.path.join(out, name), "wb").write(body)
EOF

du -sh corpus
find corpus -type f | sort | while read -r f; do printf "%6d %s\n" "$(stat -c %s "$f")" "$f"; done
