# Fails when PROGRAM names libarchive or libcurl among its needed libraries.
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[(libarchive|libcurl)[^]\n]*\\]" linked "${dynamic}")
if(linked)
  message(FATAL_ERROR "${PROGRAM} is linked against libraries it must load on first use: ${linked}")
endif()
