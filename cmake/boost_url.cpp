// Boost.URL compiled into the tree, for builds that cannot link the system's copy (libc++ on
// Linux, where the system library is built against libstdc++).
#include <boost/url/src.hpp>
