#pragma once

#include <string>

namespace DataModel::AuditLog
{

// Where the request-level audit log is written: the MongoDB server, database and collection.
struct Settings
{
    std::string host;
    unsigned int port = 0;
    std::string database;
    std::string collection;
};

}  // namespace DataModel::AuditLog
