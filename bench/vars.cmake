kelmor_bench(vars_bench SOURCES vars_bench.cpp
             LIBS castplug_varsmuxer castplug_varsschema)
target_compile_definitions(vars_bench PRIVATE
  VARS_TESTDATA="${CMAKE_SOURCE_DIR}/castplug/subplug/vars/testdata")
