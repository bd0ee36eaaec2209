/*
 * Turns MongoDB write results into a yes or no; error is written only on a no. isStored first asks
 * isAcknowledged, whose error text then stands.
 */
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
    // Either count suffices, as an upsert may match or insert.
    if (result.matched + result.upserted > 0)
        return true;
    error = "no document was matched or upserted";
    return false;
}

bool isConfirmed(const Mongo::BulkWriteResult& result, std::size_t statement, std::string& error)
{
    for (const auto& failure : result.failures)
    {
        // The range is half-open: first 4 and count 3 cover statements 4, 5 and 6, not 7.
        if (statement >= failure.first && statement < failure.first + failure.count)
        {
            error = failure.errorMessage;
            return false;
        }
    }
    return true;
}

}  // namespace DataModel::Cfg
