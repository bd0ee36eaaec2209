/*
 * Defines the out-of-line members of the module's exception classes.
 */
#include "mongo/MongoException.h"

#include <typeinfo>

namespace Mongo
{

// Thrown with only a code, it shows just this text in displayText().
POCO_IMPLEMENT_EXCEPTION(ConnectionException, Poco::IOException, "MongoDB connection failure")
POCO_IMPLEMENT_EXCEPTION(ServerException, Poco::RuntimeException, "MongoDB server error")
POCO_IMPLEMENT_EXCEPTION(UnsupportedTypeException, Poco::DataException, "Unsupported BSON type")

}  // namespace Mongo
