#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build from Debian's source packages into a prefix
# outside the clone: dav1d (AV1), a minimal FFmpeg (decoders and demuxers for the usual video files,
# their sound tracks and still images; swscale and swresample), GoogleTest, and the header-only
# RapidJSON, spdlog and fmt.
# Everything is static, so Framewarden.exe needs no DLL.
#
# A stamp holding the hash of this script guards the prefix: a rerun with an unchanged script
# costs nothing; a changed script rebuilds from scratch.
#
# FFMPEG is configured LGPL-only (no --enable-gpl, no nonfree parts) and linked statically; dav1d
# is BSD-licensed.
#
# Usage: scripts/build-windows-deps.sh            (prefix from $FRAMEWARDEN_WIN_DEPS,
#                                                   default /var/cache/framewarden/mingw)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${FRAMEWARDEN_WIN_DEPS:-/var/cache/framewarden/mingw}"
stamp="$prefix/.stamp"
want_stamp="$(cat "$0" "$here/cmake/mingw-w64.cmake" | sha256sum | cut -d' ' -f1)"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want_stamp" ]; then
    echo "Windows dependencies are up to date in $prefix"
    exit 0
fi

"$here/scripts/install-deps.sh" --windows

jobs="$(nproc)"
triplet=x86_64-w64-mingw32
toolchain="$here/cmake/mingw-w64.cmake"
work="$prefix.build"
rm -rf "$prefix" "$work"
mkdir -p "$prefix" "$work"
start=$SECONDS
step() { echo "== $* ($((SECONDS - start)) s)"; }

# ---- Sources: a deb-src twin of the machine's Debian entries, used by apt only for this ----------
step "fetching sources"
src_list="$work/framewarden-src.sources"
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list"
else
    src_list="$work/framewarden-src.list"
    grep -E '^deb\s.*debian' /etc/apt/sources.list | sed 's/^deb\s/deb-src /' >"$src_list"
fi
mkdir -p "$work/lists/partial" "$work/src"
apt_opts=(-q -o Dir::Etc::SourceList="$src_list" -o Dir::Etc::SourceParts=/nonexistent
          -o Dir::State::Lists="$work/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
apt-get "${apt_opts[@]}" update >/dev/null
(cd "$work/src" && apt-get "${apt_opts[@]}" source ffmpeg dav1d >"$work/source.log" 2>&1) ||
    { tail -20 "$work/source.log"; exit 1; }
rm -rf "$src_list" "$work/lists"
ffmpeg_src="$(echo "$work"/src/ffmpeg-*/)"
dav1d_src="$(echo "$work"/src/dav1d-*/)"

cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DFRAMEWARDEN_WIN_DEPS="$prefix"
             -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix")

# ---- dav1d: AV1 through FFmpeg's libdav1d (FFmpeg 5's own AV1 decoder needs a hardware one) ----
step "dav1d"
cat >"$work/mingw-w64.meson" <<EOF
[binaries]
c = '$triplet-gcc-posix'
ar = '$triplet-gcc-ar-posix'
strip = '$triplet-strip'
windres = '$triplet-windres'
pkgconfig = 'false'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
meson setup "$work/dav1d" "$dav1d_src" --cross-file "$work/mingw-w64.meson" --prefix "$prefix" \
    --libdir lib --buildtype release --default-library static -Denable_tools=false \
    -Denable_tests=false -Denable_examples=false -Dbitdepths=8,16 >"$work/dav1d.log"
ninja -C "$work/dav1d" -j $jobs install >>"$work/dav1d.log"

# ---- FFmpeg: video and still-image decoding, the usual sound tracks, swscale and swresample ----
step "FFmpeg"
video_decoders=h264,hevc,libdav1d,mpeg4,msmpeg4v1,msmpeg4v2,msmpeg4v3,mjpeg,vp8,vp9,mpeg1video,mpeg2video,wmv1,wmv2,wmv3,vc1,flv,h263,png
audio_decoders=aac,aac_latm,mp3float,mp3,mp2float,mp2,ac3,eac3,opus,vorbis,flac,alac,wmav1,wmav2,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s32le,pcm_f32le,pcm_u8,pcm_alaw,pcm_mulaw,adpcm_ms,adpcm_ima_wav
decoders=$video_decoders,$audio_decoders
demuxers=mov,avi,matroska,mpegts,flv,mpegps,asf,m4v,h264,hevc,mjpeg,image2,png_pipe,jpeg_pipe,wav,ogg
parsers=h264,hevc,av1,mpeg4video,mpegvideo,mjpeg,vp8,vp9,vc1,h263,png,aac,aac_latm,mpegaudio,ac3,opus,vorbis,flac
mkdir -p "$work/ffmpeg"
(
    cd "$work/ffmpeg"
    # pkg-config finds dav1d in the prefix alone, never a library of the build machine.
    export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=
    "$ffmpeg_src/configure" --prefix="$prefix" --enable-cross-compile --target-os=mingw32 \
        --arch=x86_64 --cross-prefix=$triplet- --cc=$triplet-gcc-posix --cxx=$triplet-g++-posix \
        --ar=$triplet-gcc-ar-posix --ranlib=$triplet-gcc-ranlib-posix \
        --pkg-config=pkg-config --pkg-config-flags=--static \
        --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
        --disable-autodetect --disable-network --disable-everything --disable-avdevice \
        --disable-avfilter --disable-postproc \
        --enable-avcodec --enable-avformat --enable-avutil --enable-swscale --enable-swresample \
        --enable-w32threads \
        --enable-zlib --enable-libdav1d \
        --enable-decoder=$decoders --enable-demuxer=$demuxers --enable-parser=$parsers \
        --enable-protocol=file --enable-bsf=h264_mp4toannexb,hevc_mp4toannexb,mpeg4_unpack_bframes \
        >"$work/ffmpeg.log"
    make -j $jobs >>"$work/ffmpeg.log"
    make install >>"$work/ffmpeg.log"
)

# ---- GoogleTest, from Debian's googletest package -------------------------------------------------
step "GoogleTest"
cmake -S /usr/src/googletest -B "$work/gtest" "${cmake_cross[@]}" -DBUILD_GMOCK=ON \
    -Dgtest_disable_pthreads=OFF >"$work/gtest.log"
cmake --build "$work/gtest" -j $jobs >>"$work/gtest.log"
cmake --install "$work/gtest" >>"$work/gtest.log"

# ---- Header-only libraries, from the Debian packages the Linux build uses -------------------------
step "headers"
cp -r /usr/include/rapidjson /usr/include/spdlog /usr/include/fmt "$prefix/include/"
mkdir -p "$prefix/lib/cmake/spdlog"
cat >"$prefix/lib/cmake/spdlog/spdlogConfig.cmake" <<'EOF'
# spdlog and fmt, both header-only (Debian's spdlog headers expect an external fmt).
if(NOT TARGET spdlog::spdlog)
    add_library(spdlog::spdlog INTERFACE IMPORTED)
    get_filename_component(_spdlog_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
    set_target_properties(spdlog::spdlog PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${_spdlog_prefix}/include"
        INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL;FMT_HEADER_ONLY")
endif()
set(spdlog_FOUND TRUE)
EOF

rm -rf "$work"
echo "$want_stamp" >"$stamp"
step "done: Windows dependencies in $prefix"
