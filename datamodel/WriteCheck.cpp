#include "datamodel/WriteCheck.h"

namespace DataModel::Cfg
{

bool isAcknowledged(const Mongo::WriteResult& result, std::string& error)
{
    if (result.succeeded())
        return true;
    error = result.errorMessage.empty() ? std::string("the server did not acknowledge the write")
                                        : result.errorMessage;
    return false;
}

bool isStored(const Mongo::WriteResult& result, std::string& error)
{
    if (!isAcknowledged(result, error))
        return false;
    if (result.matched + result.upserted > 0)
        return true;
    error = "no document was matched or upserted";
    return false;
}

}  // namespace DataModel::Cfg
