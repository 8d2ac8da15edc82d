# Included by bench/CMakeLists.txt for tool_timeline_bench: svtrace's code and the
# two trace libraries of this build.
target_link_libraries(${name} PRIVATE svtrace_core)
target_compile_definitions(${name} PRIVATE SVT_LIBRARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(${name} sv_core_library sv_module_library)
