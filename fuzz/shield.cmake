quillmar_fuzz(shield_inputs
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/shield_inputs.cpp
  DEPS quillmar_shield_daemon quillmar_accesslog
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/shield_inputs)
quillmar_fuzz(shield_socket
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/shield_socket.cpp
  DEPS quillmar_shield_daemon
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/shield_socket)
quillmar_fuzz(shield_challenge
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/shield_challenge.cpp
  DEPS quillmar_shield_daemon OpenSSL::Crypto
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/shield_challenge)
