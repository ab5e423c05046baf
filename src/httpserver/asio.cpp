// The compiled part of Asio (with its TLS layer), built once here for the whole program: every
// target that uses Asio's headers has BOOST_ASIO_SEPARATE_COMPILATION set (it comes with
// quillmar_httpserver).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
