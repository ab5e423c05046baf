// The compiled part of Beast, built once here for the whole program (see asio.cpp): every target
// that uses Beast's headers has BOOST_BEAST_SEPARATE_COMPILATION set.
#include <boost/beast/src.hpp>
