# nq_gzip(INPUT OUTPUT): OUTPUT is INPUT compressed at build time the way Debian ships manual pages
# and changelogs: best compression, and no file name or time stamp inside, so the same input always
# gives the same bytes.
find_program(NQ_GZIP gzip REQUIRED)

function(nq_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${NQ_GZIP} ${input} ${output}
    DEPENDS ${input} VERBATIM)
endfunction()
