// The separately compiled parts of Asio, its TLS layer and Beast, built once for this library.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
