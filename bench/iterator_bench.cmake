target_link_libraries(${name} PRIVATE sv_runtime)
