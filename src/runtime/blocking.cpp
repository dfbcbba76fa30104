#include "runtime/blocking.h"

namespace tolvi::runtime {

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(4);
    return pool;
}

}  // namespace tolvi::runtime
