quillmar_fuzz(backup_input
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/backup_input.cpp
  DEPS quillmar_backup quillmar_pkgacct quillmar_validate
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/backup_input)
