find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)

if(NOT VOSTREL_CORE_ONLY)
  find_package(benchmark REQUIRED)
  # Every C library the Linux platform wraps; only src/platform/linux includes them.
  pkg_check_modules(VOSTREL_PLATFORM_DEPS REQUIRED IMPORTED_TARGET
    libavformat libavcodec libavutil
    x11 xext xfixes xrandr xdamage xtst
    libpulse
    gtk+-3.0 webkit2gtk-4.1
    libbrotlienc libbrotlidec)
  # libyuv ships no pkg-config file.
  find_path(VOSTREL_LIBYUV_INCLUDE libyuv.h REQUIRED)
  find_library(VOSTREL_LIBYUV yuv REQUIRED)
endif()
