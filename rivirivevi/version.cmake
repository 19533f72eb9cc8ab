# Writes OUT with the version text: VERSION when given, else the first seven hexadecimal
# digits of the source revision, else "unknown".
if(NOT VERSION)
  execute_process(COMMAND git rev-parse HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_rev}" 0 7 VERSION)
  else()
    set(VERSION "unknown")
  endif()
endif()
set(_text "#include \"rivirivevi/version.h\"\n\nnamespace rivirivevi {\n\nstd::string_view buildVersion() { return \"${VERSION}\"; }\n\n}  // namespace rivirivevi\n")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUT} "${_text}")
endif()
