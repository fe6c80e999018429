// Debian ships no Windows build of Boost.JSON: the Windows program compiles it in from its
// headers, once.
#include <boost/json/src.hpp>
