quillmar_fuzz(ctl_answer
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/ctl_answer.cpp
  DEPS quillmar_ctl
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ctl_answer)
