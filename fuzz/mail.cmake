quillmar_fuzz(mail_input
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/mail_input.cpp
  DEPS quillmar_mail
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/mail_input)
