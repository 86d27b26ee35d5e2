# The JSON command road of a castplug instance: get, change and set on the six-stream
# document, beside a plain RapidJSON parse-modify-serialise of the same document.
kelmor_bench(jsoncmd_bench SOURCES jsoncmd_bench.cpp LIBS castplug_jsoncmd_lib)
