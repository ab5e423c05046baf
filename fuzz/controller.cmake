quillmar_fuzz(controller_answers
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/controller_answers.cpp
  DEPS quillmar_controller quillmar_shield
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/controller_answers)
