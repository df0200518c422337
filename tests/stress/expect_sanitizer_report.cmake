# cmake -P script: runs the sanitizer canary with one fault and passes only
# when the run fails with a non-zero exit AND prints the expected report.
#   -DCANARY=<program> -DFAULT=<fault> -DREPORT=<regular expression>
execute_process(COMMAND ${CANARY} ${FAULT}
                RESULT_VARIABLE exit_code
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(exit_code EQUAL 0)
  message(FATAL_ERROR "the canary's ${FAULT} went unnoticed (exit 0):\n${out}${err}")
endif()
if(NOT "${out}${err}" MATCHES "${REPORT}")
  message(FATAL_ERROR "the canary's ${FAULT} gave exit ${exit_code} without the report '${REPORT}':\n${out}${err}")
endif()
message(STATUS "${FAULT}: reported, exit ${exit_code}")
