# The recipe of the Windows cache, sourced by scripts/build-windows: how each library's source is
# fetched and built. scripts/windows-cache keys the cache by a hash of this file, so a change here
# builds a new cache. It reads cache (the cache's folder), prefix (where the libraries go), jobs,
# toolchain and triple.

# A private apt configuration whose sources are this machine's own Debian archives as source
# archives, so that the system's lists stay as they are.
apt_dir="$cache/apt"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache")
prepare_apt() {
    [ -f "$apt_dir/lists/.read" ] && return
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list 2>/dev/null \
        >"$apt_dir/sources.list" || true
    for sources in /etc/apt/sources.list.d/*.sources; do
        [ -f "$sources" ] || continue
        sed 's/^Types: *deb$/Types: deb-src/' "$sources" >"$apt_dir/sources.list.d/${sources##*/}"
    done
    say "reading Debian's source lists"
    apt-get "${apt_options[@]}" update -qq >&2
    touch "$apt_dir/lists/.read"
}

# The unpacked Debian source of PACKAGE at the version installed here (of BINARY), with Debian's
# patches where the archive has them; prints its folder.
fetch_source() {
    local package=$1 binary=$2 version folder downloads
    version=$(dpkg-query -W -f='${Version}' "$binary")
    folder="$cache/src/$package-$version"
    if [ ! -d "$folder" ]; then
        prepare_apt
        downloads="$cache/downloads/$package-$version"
        mkdir -p "$downloads"
        say "fetching the source of $package $version"
        # An archive that lacks a package's Debian changes still has the upstream source.
        (cd "$downloads" && apt-get "${apt_options[@]}" source --download-only -qq \
            "$package=$version" >/dev/null 2>&1) || true
        # Unpacked beside the downloads, where dpkg-source also leaves the upstream tarball.
        local tree="$downloads/tree"
        rm -rf "$tree"
        if ! dpkg-source -x "$downloads"/*.dsc "$tree" >/dev/null 2>&1; then
            local orig
            orig=$(ls "$downloads"/*.orig.tar.* 2>/dev/null | head -1)
            [ -n "$orig" ] || {
                say "the source of $package $version cannot be fetched"
                exit 1
            }
            say "Debian's changes to $package are not in the archive; using the upstream source"
            rm -rf "$tree"
            mkdir -p "$tree"
            tar -xf "$orig" -C "$tree" --strip-components=1
        fi
        mkdir -p "$cache/src"
        mv "$tree" "$folder"
    fi
    echo "$folder"
}

cross_cmake() {
    local source=$1 build=$2
    shift 2
    rm -rf "$build"
    cmake -G Ninja -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DPELVARO_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
    cmake --build "$build" --parallel "$jobs"
    cmake --install "$build"
}

build_qtbase() {
    # The host's Qt gives the build tools (moc, rcc, uic) of the same version. The program paints
    # with Qt's raster engine, so OpenGL is left out; Debian's source lacks the tablet library's
    # header (wintab), so tablet events are too.
    cross_cmake "$1" "$cache/build/qtbase" -DQT_HOST_PATH=/usr \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
        -DFEATURE_sql=OFF -DFEATURE_testlib=OFF -DFEATURE_xml=OFF -DFEATURE_dbus=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF \
        -DFEATURE_tabletevent=OFF -DFEATURE_openssl=OFF -DFEATURE_schannel=ON \
        -DFEATURE_concurrent=ON -DFEATURE_system_zlib=OFF
}

build_libsodium() {
    local source=$1 build="$cache/build/libsodium"
    [ -x "$source/configure" ] || (cd "$source" && autoreconf -fi)
    rm -rf "$build"
    mkdir -p "$build"
    cd "$build"
    "$source/configure" --host="$triple" --prefix="$prefix" --disable-shared --enable-static \
        --disable-dependency-tracking CC="$triple-gcc-posix"
    make -j "$jobs"
    make install
}

build_qrencode() {
    cross_cmake "$1" "$cache/build/qrencode" -DWITH_TOOLS=NO -DWITH_TESTS=NO \
        -DBUILD_SHARED_LIBS=OFF
}

build_cmark_gfm() {
    cross_cmake "$1" "$cache/build/cmark-gfm" -DCMARK_TESTS=OFF -DCMARK_SHARED=OFF \
        -DCMARK_STATIC=ON
}

# Every library of the cache, each built once: its stamp's name carries its version.
build_cache() {
    local qtbase libsodium qrencode cmark_gfm
    qtbase=$(fetch_source qt6-base qt6-base-dev)
    libsodium=$(fetch_source libsodium libsodium-dev)
    qrencode=$(fetch_source qrencode libqrencode-dev)
    cmark_gfm=$(fetch_source cmark-gfm libcmark-gfm-dev)
    once "qtbase-${qtbase##*/qt6-base-}" build_qtbase "$qtbase"
    once "libsodium-${libsodium##*/libsodium-}" build_libsodium "$libsodium"
    once "qrencode-${qrencode##*/qrencode-}" build_qrencode "$qrencode"
    once "cmark-gfm-${cmark_gfm##*/cmark-gfm-}" build_cmark_gfm "$cmark_gfm"
}
