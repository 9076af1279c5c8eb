#!/bin/sh
# Makes the sample title and channel that the stand-in engine serves (tools/engine_stub). Run once
# from this folder; the output is committed. Needs ffmpeg. Segment URIs name the engine as
# @ENGINE_SLOT@ and @ENGINE_VOD@, which the stub replaces by its own address.
#   live/channels/demo/index.m3u8   live master playlist (port 2335, /channels/<chid>/<file>)
#   slot/demo/hd/index.m3u8         live media playlist and segments (port 1913, /<chid>/<slot>/<file>)
#   vod/vod/1001/...                VOD title 1001 (port 8171, /vod/<id>/...): master under slot "a",
#                                   AES-128 video playlist under v0, audio rendition, key, subtitles
set -eu
cd "$(dirname "$0")"
rm -rf live slot vod
mkdir -p live/channels/demo slot/demo/hd vod/vod/1001/a vod/vod/1001/v0 vod/vod/1001/audio/en

video="testsrc=size=160x90:rate=10"
audio="sine=frequency=440:sample_rate=22050"
x264="-c:v libx264 -preset veryfast -profile:v baseline -g 20 -b:v 40k -pix_fmt yuv420p"

# Live: two muxed segments.
ffmpeg -loglevel error -f lavfi -i "$video" -f lavfi -i "$audio" -t 4 $x264 -c:a aac -b:a 24k -ac 1 \
  -f hls -hls_time 2 -hls_flags omit_endlist -hls_base_url http://@ENGINE_SLOT@/demo/hd/ \
  -hls_segment_filename slot/demo/hd/seg%d.ts slot/demo/hd/index.m3u8
cat > live/channels/demo/index.m3u8 <<'M3U8'
#EXTM3U
#EXT-X-VERSION:3
#EXT-X-STREAM-INF:BANDWIDTH=120000,RESOLUTION=160x90,CODECS="avc1.42c00c,mp4a.40.2"
/live/f/demo/hd/index.m3u8
M3U8

# VOD: encrypted video, clear audio rendition, subtitles.
printf '\132\061\014\236\102\167\320\023\250\153\057\344\221\005\306\070' > vod/vod/1001/enc.key
printf 'enc.key\n%s\n' "$PWD/vod/vod/1001/enc.key" > /tmp/zelk-sample-keyinfo
ffmpeg -loglevel error -f lavfi -i "$video" -t 4 $x264 -an \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_key_info_file /tmp/zelk-sample-keyinfo \
  -hls_base_url http://@ENGINE_VOD@/vod/1001/v0/ \
  -hls_segment_filename vod/vod/1001/v0/seg%d.ts vod/vod/1001/v0/index.m3u8
rm -f /tmp/zelk-sample-keyinfo
ffmpeg -loglevel error -f lavfi -i "$audio" -t 4 -vn -c:a aac -b:a 24k -ac 1 \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_base_url http://@ENGINE_VOD@/vod/1001/audio/en/ \
  -hls_segment_filename vod/vod/1001/audio/en/seg%d.ts vod/vod/1001/audio/en/index.m3u8
cat > vod/vod/1001/a/playlist.m3u8 <<'M3U8'
#EXTM3U
#EXT-X-VERSION:3
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,URI="../audio/en/index.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=90000,RESOLUTION=160x90,CODECS="avc1.42c00c,mp4a.40.2",AUDIO="aud"
../v0/index.m3u8
M3U8
printf '1\r\n00:00:00,500 --> 00:00:03,000\r\nSample title 1001\r\n\r\n' > vod/vod/1001/en.srt
