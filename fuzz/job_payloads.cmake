quillmar_fuzz(job_payloads
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/job_payloads.cpp
  DEPS quillmar_validate quillmar_backup quillmar_malware
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/job_payloads)
