quillmar_fuzz(program_output
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/program_output.cpp
  DEPS quillmar_wp quillmar_gitrepo quillmar_malware quillmar_metrics quillmar_execx quillmar_sys
       quillmar_backup
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/program_output)
