quillmar_fuzz(cpmove_zone
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/cpmove_zone.cpp
  DEPS quillmar_cpmove
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/cpmove_zone)
quillmar_fuzz(cpmove_readers
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/cpmove_readers.cpp
  DEPS quillmar_cpmove
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/cpmove_readers)
quillmar_fuzz(cpmove_manifest
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/cpmove_manifest.cpp
  DEPS quillmar_cpmove
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/cpmove_manifest)
