kelmor_bench(metadata_framing_bench SOURCES metadata_framing_bench.cpp
             LIBS castplug_metadata_source castplug_metadata_source_testing)
