# Sample-rate conversion per chunk: castio's SRC object beside libswresample.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SWR REQUIRED IMPORTED_TARGET libswresample libavutil)
kelmor_bench(src_bench SOURCES src_bench.cpp LIBS kelmor_abi castio PkgConfig::SWR)
