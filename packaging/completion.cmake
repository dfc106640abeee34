# cmake -DBINARY=... -DSHELL_NAME=bash|zsh|fish -DOUTPUT=... -P completion.cmake
# Writes the binary's own completion script for the shell; fails when the binary does.
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${BINARY} completion ${SHELL_NAME} OUTPUT_FILE ${OUTPUT}.tmp
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${BINARY} completion ${SHELL_NAME} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
