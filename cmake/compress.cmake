# sv_gzip(TARGET INPUT OUTPUT): OUTPUT is INPUT compressed the way Debian
# ships documents (gzip -9n: no name or time stamp inside, so the same input
# gives the same bytes), made at build time by TARGET.
include_guard(GLOBAL)
find_program(SV_GZIP gzip REQUIRED)

function(sv_gzip target input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${SV_GZIP} -DINPUT=${input} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
    COMMENT "Compressing ${input}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
