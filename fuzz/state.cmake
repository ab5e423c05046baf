quillmar_fuzz(state_store
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/state_store.cpp
  DEPS quillmar_state quillmar_execx
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/state_store)
