find_package(nlohmann_json REQUIRED)
kelmor_bench(settings_json_bench SOURCES settings_json_bench.cpp
             LIBS castplug_settings nlohmann_json::nlohmann_json)
