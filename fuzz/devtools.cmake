quillmar_fuzz(sshkeys_keys
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/sshkeys_keys.cpp
  DEPS quillmar_sshkeys
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/sshkeys_keys)
quillmar_fuzz(gitrepo_tasks
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/gitrepo_tasks.cpp
  DEPS quillmar_gitrepo
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/gitrepo_tasks)
