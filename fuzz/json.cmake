quillmar_fuzz(json_strict
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/json_strict.cpp
  DEPS quillmar_base
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/json)
