# The buffer switch of the audio engine on the stepped software driver, pooled and
# on one thread; `engine_bench --realtime [seconds]` runs the timer-driven driver.
kelmor_bench(engine_bench SOURCES engine_bench.cpp LIBS kelmor_asio kelmor_plog kelmor_asioengine)
