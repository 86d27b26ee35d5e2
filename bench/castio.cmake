# castio's costs: each encoder beside the ffmpeg command line, a running output's worker
# beside its batch encode, and the sample-rate converter beside the candidates it was
# chosen from (libsoxr, libswresample).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CASTIO_BENCH_LIBS REQUIRED IMPORTED_TARGET libswresample libavutil soxr)
find_program(KELMOR_BENCH_FFMPEG ffmpeg REQUIRED)
kelmor_bench(castio_bench SOURCES castio_bench.cpp
             LIBS castplug_options kelmor_abi castio castplug_stream_stages kelmor_wav
               PkgConfig::CASTIO_BENCH_LIBS)
target_compile_definitions(castio_bench PRIVATE KELMOR_FFMPEG="${KELMOR_BENCH_FFMPEG}")
