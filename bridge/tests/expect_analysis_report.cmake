# cmake -P script: compiles the lock-analysis canary once as it is (must
# pass: the set-up works) and once with the planted fault (must fail with the
# analysis' report), then writes the stamp.
#   -DCOMPILER=<clang++> -DSOURCE=<canary> -DINCLUDE=<bridge/src> -DFAULT=<macro> -DSTAMP=<file>
set(_flags -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I${INCLUDE})
execute_process(COMMAND ${COMPILER} ${_flags} ${SOURCE}
                RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT exit_code EQUAL 0)
  message(FATAL_ERROR "the lock-analysis canary does not build without its fault:\n${out}${err}")
endif()
execute_process(COMMAND ${COMPILER} ${_flags} -D${FAULT} ${SOURCE}
                RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(exit_code EQUAL 0)
  message(FATAL_ERROR "the lock analysis let the canary's ${FAULT} through")
endif()
if(NOT "${out}${err}" MATCHES "-Werror,-Wthread-safety")
  message(FATAL_ERROR "the canary's ${FAULT} failed without the analysis' report:\n${out}${err}")
endif()
file(TOUCH ${STAMP})
