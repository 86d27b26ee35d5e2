# Logging hot paths, side by side with spdlog's asynchronous logger.
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)
kelmor_bench(log_bench SOURCES log_bench.cpp
             LIBS kelmor_plog_src kelmor_plog spdlog::spdlog Threads::Threads)
