#pragma once

#include <string>

#include "mongo/WriteResult.h"

namespace DataModel::Cfg
{

// Whether an upsert stored its document: acknowledged without error and a document matched or
// upserted. Otherwise error gets the server's message (or says that nothing was stored).
bool isStored(const Mongo::WriteResult& result, std::string& error);

// Whether the server acknowledged a write without error (a delete that found nothing included).
bool isAcknowledged(const Mongo::WriteResult& result, std::string& error);

}  // namespace DataModel::Cfg
