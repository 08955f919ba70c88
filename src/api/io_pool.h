#pragma once
// The I/O threads the HTTP side shares: live streams and the answers that go
// out after a delay run their socket work here, so that an open stream or a
// pending answer costs a descriptor, not a thread of its own.
#include <boost/asio/io_context.hpp>

namespace velmor::api {

// Started on first use; runs until the process ends. Work that touches one
// connection from several handlers keeps them apart with a strand.
boost::asio::io_context& SharedIO();

}  // namespace velmor::api
