target_link_libraries(${name} PRIVATE sv_module_catalogue sv_runtime)
