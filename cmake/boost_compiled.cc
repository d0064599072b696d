// The compiled parts of Boost.URL and Boost.JSON, built from their headers:
// Debian's Boost libraries are Linux binaries, the Windows build has none.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
