#pragma once

#include <cstddef>
#include <string>

#include "mongo/WriteResult.h"

namespace DataModel::Cfg
{

// Whether an upsert stored its document: acknowledged without error and a document matched or
// upserted. Otherwise error gets the server's message (or says that nothing was stored).
bool isStored(const Mongo::WriteResult& result, std::string& error);

// Whether the server acknowledged a write without error (a delete that found nothing included).
bool isAcknowledged(const Mongo::WriteResult& result, std::string& error);

// Whether the server confirmed statement of a bulk write, as isAcknowledged tells for a single
// write. Otherwise error gets the server's message (or the lost connection's).
bool isConfirmed(const Mongo::BulkWriteResult& result, std::size_t statement, std::string& error);

}  // namespace DataModel::Cfg
