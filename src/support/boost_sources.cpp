// Boost.Asio's and Beast's non-template code, compiled here once: with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (set for every target in
// CMakeLists.txt) no other file compiles its own inline copy of the reactor, the scheduler,
// the HTTP parser or the WebSocket framing.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
