target_link_libraries(${name} PRIVATE sv_core_catalogue sv_runtime)
