#pragma once

#include <Poco/Exception.h>

namespace Mongo
{

// The server could not be reached or the driver failed before a reply arrived (no server
// selected within the timeout, connection refused or lost, bad URI). The message is the
// driver's; code() is the driver's error code.
POCO_DECLARE_EXCEPTION(, ConnectionException, Poco::IOException)

// The server answered a command with ok 0. The message is the server's "errmsg"; code() is the
// server's "code".
POCO_DECLARE_EXCEPTION(, ServerException, Poco::RuntimeException)

// A BSON value that Poco::MongoDB::Document cannot hold (decimal128, min/max key, undefined,
// symbol, DBPointer, code with scope), or a document element the BSON writer does not know.
// The message names the type.
POCO_DECLARE_EXCEPTION(, UnsupportedTypeException, Poco::DataException)

}  // namespace Mongo
