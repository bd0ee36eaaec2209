#include <gtest/gtest.h>

#include "mongo/ClientPool.h"
#include "mongo/MongoException.h"

namespace
{

const std::string options =
    "/?connectTimeoutMS=2000&serverSelectionTimeoutMS=3000&retryWrites=false&retryReads=false";

TEST(ClientPool, BuildsTheUriFromHostAndPortOrKeepsAGivenUri)
{
    const std::vector<std::tuple<std::string, unsigned int, std::string>> cases = {
        {"localhost", 27017, "mongodb://localhost:27017" + options},
        {"::1", 27018, "mongodb://[::1]:27018" + options},
        {"mongodb://u:p@db1,db2/?replicaSet=rs0", 27017, "mongodb://u:p@db1,db2/?replicaSet=rs0"},
        {"mongodb+srv://cluster.example/", 1, "mongodb+srv://cluster.example/"},
    };
    for (const auto& [host, port, uri] : cases)
        EXPECT_EQ(Mongo::ClientPool::uriFor(host, port), uri) << host;
}

TEST(ClientPool, KeepsOnePoolPerAddress)
{
    // Making a pool does not connect yet.
    auto* first = Mongo::ClientPool::forAddress("127.0.0.1", 27991);
    EXPECT_EQ(Mongo::ClientPool::forAddress("127.0.0.1", 27991), first);
    EXPECT_NE(Mongo::ClientPool::forAddress("127.0.0.1", 27992), first);
}

TEST(ClientPool, RefusesAnAddressTheDriverCannotParse)
{
    EXPECT_THROW(Mongo::ClientPool::forAddress("", 27017), Mongo::ConnectionException);
    EXPECT_THROW(Mongo::ClientPool::forAddress("mongodb://host/?replicaSet=", 0),
                 Mongo::ConnectionException);
}

}  // namespace
