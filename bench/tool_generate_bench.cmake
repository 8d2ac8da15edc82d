# Included by bench/CMakeLists.txt for tool_generate_bench: svtrace's code.
target_link_libraries(${name} PRIVATE svtrace_core)
