kelmor_bench(stages_bench SOURCES stages_bench.cpp
             LIBS castplug_stream_fifo castplug_stream_stereo castplug_stream_stages
                  castplug_stream_testing)
