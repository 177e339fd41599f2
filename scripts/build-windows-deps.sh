#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build from Debian's source packages into a prefix
# outside the clone: libjpeg-turbo, a minimal FFmpeg (decoders and demuxers for the usual video
# files), OpenCV core/imgproc/imgcodecs/videoio with that FFmpeg built in, GoogleTest, and the
# header-only RapidJSON, spdlog and fmt. Everything is static, so Framewarden.exe needs no DLL.
#
# A stamp holding the hash of this script guards the prefix: a rerun with an unchanged script
# costs nothing; a changed script rebuilds from scratch.
#
# FFMPEG is configured LGPL-only (no --enable-gpl, no nonfree parts) and linked statically.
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

jobs=2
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
(cd "$work/src" && apt-get "${apt_opts[@]}" source opencv libjpeg-turbo ffmpeg >"$work/source.log" 2>&1) ||
    { tail -20 "$work/source.log"; exit 1; }
rm -rf "$src_list" "$work/lists"
jpeg_src="$(echo "$work"/src/libjpeg-turbo-*/)"
ffmpeg_src="$(echo "$work"/src/ffmpeg-*/)"
opencv_src="$(echo "$work"/src/opencv-*/)"

cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DFRAMEWARDEN_WIN_DEPS="$prefix"
             -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix")

# ---- libjpeg-turbo ------------------------------------------------------------------------------
step "libjpeg-turbo"
cmake -S "$jpeg_src" -B "$work/jpeg" "${cmake_cross[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF -DCMAKE_ASM_NASM_COMPILER=nasm >"$work/jpeg.log"
cmake --build "$work/jpeg" -j $jobs >>"$work/jpeg.log"
cmake --install "$work/jpeg" >>"$work/jpeg.log"

# ---- FFmpeg, video decoding only --------------------------------------------------------------
step "FFmpeg"
decoders=h264,hevc,mpeg4,msmpeg4v1,msmpeg4v2,msmpeg4v3,mjpeg,vp8,vp9,mpeg1video,mpeg2video,wmv1,wmv2,wmv3,vc1,flv,h263
demuxers=mov,avi,matroska,mpegts,flv,mpegps,asf,m4v,h264,hevc
parsers=h264,hevc,mpeg4video,mpegvideo,mjpeg,vp8,vp9,vc1,h263
mkdir -p "$work/ffmpeg"
(
    cd "$work/ffmpeg"
    "$ffmpeg_src/configure" --prefix="$prefix" --enable-cross-compile --target-os=mingw32 \
        --arch=x86_64 --cross-prefix=$triplet- --cc=$triplet-gcc-posix --cxx=$triplet-g++-posix \
        --ar=$triplet-gcc-ar-posix --ranlib=$triplet-gcc-ranlib-posix --pkg-config=false \
        --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
        --disable-autodetect --disable-network --disable-everything --disable-avdevice \
        --disable-avfilter --disable-swresample --disable-postproc \
        --enable-avcodec --enable-avformat --enable-avutil --enable-swscale --enable-w32threads \
        --enable-decoder=$decoders --enable-demuxer=$demuxers --enable-parser=$parsers \
        --enable-protocol=file --enable-bsf=h264_mp4toannexb,hevc_mp4toannexb,mpeg4_unpack_bframes \
        >"$work/ffmpeg.log"
    make -j $jobs >>"$work/ffmpeg.log"
    make install >>"$work/ffmpeg.log"
)

# OpenCV finds FFmpeg through find_package for a Windows target, never through pkg-config.
mkdir -p "$work/cmake"
cat >"$work/cmake/FindFFMPEG.cmake" <<EOF
set(FFMPEG_INCLUDE_DIRS "$prefix/include")
set(FFMPEG_LIBRARIES "")
foreach(lib avformat avcodec swscale avutil)
    list(APPEND FFMPEG_LIBRARIES "$prefix/lib/lib\${lib}.a")
    file(STRINGS "$prefix/lib/pkgconfig/lib\${lib}.pc" version_line REGEX "^Version:")
    string(REGEX REPLACE "^Version: *" "" FFMPEG_lib\${lib}_VERSION "\${version_line}")
endforeach()
list(APPEND FFMPEG_LIBRARIES ole32 user32 bcrypt)
set(FFMPEG_FOUND TRUE)
EOF

# ---- OpenCV ---------------------------------------------------------------------------------------
step "OpenCV"
cmake -S "$opencv_src" -B "$work/opencv" "${cmake_cross[@]}" \
    -DCMAKE_MODULE_PATH="$work/cmake" -DOPENCV_FFMPEG_USE_FIND_PACKAGE=FFMPEG \
    -DOPENCV_FFMPEG_SKIP_DOWNLOAD=ON -DWITH_FFMPEG=ON \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_LIST=core,imgproc,imgcodecs,videoio \
    -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF \
    -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_opencv_python2=OFF -DBUILD_DOCS=OFF \
    -DBUILD_ZLIB=OFF -DZLIB_LIBRARY=/usr/$triplet/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triplet/include \
    -DWITH_JPEG=ON -DBUILD_JPEG=OFF -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" \
    -DJPEG_INCLUDE_DIR="$prefix/include" \
    -DWITH_PNG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF \
    -DWITH_OPENEXR=OFF -DWITH_IMGCODEC_HDR=OFF -DWITH_IMGCODEC_SUNRASTER=OFF \
    -DWITH_IMGCODEC_PXM=OFF -DWITH_IMGCODEC_PFM=OFF \
    -DWITH_MSMF=OFF -DWITH_DSHOW=OFF -DWITH_GSTREAMER=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF \
    -DWITH_OPENCL=OFF -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_PROTOBUF=OFF -DWITH_QUIRC=OFF \
    -DWITH_TBB=OFF -DWITH_OPENMP=OFF -DWITH_ADE=OFF -DWITH_WIN32UI=OFF -DWITH_DIRECTX=OFF \
    -DWITH_VTK=OFF -DWITH_1394=OFF -DWITH_OBSENSOR=OFF \
    -DENABLE_PRECOMPILED_HEADERS=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF >"$work/opencv.log"
grep -q 'FFMPEG:.*YES' "$work/opencv.log" || { echo "OpenCV was configured without FFmpeg" >&2; exit 1; }
cmake --build "$work/opencv" -j $jobs >>"$work/opencv.log"
cmake --install "$work/opencv" >>"$work/opencv.log"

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
