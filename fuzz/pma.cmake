quillmar_fuzz(pma_signon
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/pma_signon.cpp
  DEPS quillmar_pma
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/pma_signon)
