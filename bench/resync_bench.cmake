# Included by bench/CMakeLists.txt for resync_bench: svtrace's readers.
target_link_libraries(${name} PRIVATE svtrace_core)
