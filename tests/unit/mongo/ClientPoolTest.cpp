#include <gtest/gtest.h>

#include "mongo/ClientPool.h"
#include "mongo/MongoException.h"

namespace
{

const std::string timeouts =
    "connectTimeoutMS=10000&serverSelectionTimeoutMS=3000&socketTimeoutMS=40000";
// A replica set's server selection keeps libmongoc's 30 s, which outlasts an election.
const std::string setTimeouts = "connectTimeoutMS=10000&socketTimeoutMS=40000";

TEST(ClientPool, BuildsTheUriFromHostAndPortOrKeepsAGivenUriWithItsTimeouts)
{
    const std::vector<std::tuple<std::string, unsigned int, std::string>> cases = {
        {"localhost", 27017, "mongodb://localhost:27017/?" + timeouts},
        {"::1", 27018, "mongodb://[::1]:27018/?" + timeouts},
        {"mongodb://db/study", 1, "mongodb://db/study?" + timeouts},
        {"mongodb://u:p@db1,db2/?replicaSet=rs0", 27017,
         "mongodb://u:p@db1,db2/?replicaSet=rs0&" + setTimeouts},
        {"mongodb://db1/?replicaset=rs0", 1, "mongodb://db1/?replicaset=rs0&" + setTimeouts},
        {"mongodb+srv://cluster0.db.example", 1,
         "mongodb+srv://cluster0.db.example/?" + setTimeouts},
        // Time-outs the URI sets are its own, in any case of the option's name.
        {"mongodb://db/?serverselectiontimeoutms=500", 1,
         "mongodb://db/?serverselectiontimeoutms=500&connectTimeoutMS=10000&socketTimeoutMS=40000"},
        {"mongodb://db/?replicaSet=rs0&serverSelectionTimeoutMS=60000&socketTimeoutMS=5000", 1,
         "mongodb://db/?replicaSet=rs0&serverSelectionTimeoutMS=60000&socketTimeoutMS=5000&"
         "connectTimeoutMS=10000"},
        {"mongodb://db/?connectTimeoutMS=1&serverSelectionTimeoutMS=2&socketTimeoutMS=3", 1,
         "mongodb://db/?connectTimeoutMS=1&serverSelectionTimeoutMS=2&socketTimeoutMS=3"},
    };
    for (const auto& [host, port, uri] : cases)
        EXPECT_EQ(Mongo::ClientPool::uriFor(host, port), uri) << host;
}

TEST(ClientPool, HoldsAsManyClientsAsTheServiceHasThreadsUnlessTheUriSays)
{
    Mongo::ClientPool::setMaxClients(256);
    EXPECT_EQ(Mongo::ClientPool::uriFor("db", 27017),
              "mongodb://db:27017/?" + timeouts + "&maxPoolSize=256");
    EXPECT_EQ(Mongo::ClientPool::uriFor("mongodb://db/?maxPoolSize=50", 0),
              "mongodb://db/?maxPoolSize=50&" + timeouts);
    Mongo::ClientPool::setMaxClients(0);
    EXPECT_EQ(Mongo::ClientPool::uriFor("db", 27017), "mongodb://db:27017/?" + timeouts);
}

TEST(ClientPool, KeepsOnePoolPerAddress)
{
    // Making a pool does not connect yet.
    auto* first = Mongo::ClientPool::forAddress("127.0.0.1", 27991);
    EXPECT_EQ(Mongo::ClientPool::forAddress("127.0.0.1", 27991), first);
    EXPECT_NE(Mongo::ClientPool::forAddress("127.0.0.1", 27992), first);
}

TEST(ClientPool, RefusesAnAddressTheDriverCannotParseWithoutItsTextInTheException)
{
    for (const std::string& address : {std::string(), std::string("mongodb://host/?replicaSet=")})
    {
        try
        {
            Mongo::ClientPool::forAddress(address, 27017);
            ADD_FAILURE() << address;
        }
        catch (const Mongo::ConnectionException& e)
        {
            EXPECT_EQ(e.displayText(), "MongoDB connection failure") << address;
        }
    }
}

TEST(ClientPool, ChecksAnAddressGivingTheDriversReason)
{
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"mongodb://127.0.0.1:99999/", "Port could not be parsed"},
        {"mongodb://127.0.0.1/?replicaSet=", "\"replicaset\" cannot be empty"},
        {"mongodb://127.0.0.1/?connectTimeoutMS=abc", "connecttimeoutms"},
        {"mongodb://user:p@ss@127.0.0.1/", "\"@\" that is not written as %40"},
    };
    for (const auto& [address, reason] : refused)
    {
        try
        {
            Mongo::ClientPool::check(address, 27017);
            ADD_FAILURE() << address;
        }
        catch (const Mongo::ConnectionException& e)
        {
            EXPECT_NE(e.message().find(reason), std::string::npos) << e.message();
            EXPECT_EQ(e.message().find("ss@"), std::string::npos) << e.message();
        }
    }
    // No part of a password in the reason, whatever else is wrong with the URI.
    for (const std::string address :
         {"mongodb://user:Secret%zz@127.0.0.1/", "mongodb://user:Secret@127.0.0.1:99999/",
          "mongodb://user:Sec:ret@127.0.0.1/", "mongodb://user:Secret@/",
          "mongodb://user:Secret@127.0.0.1/?authMechanism=NONE",
          "mongodb+srv://user:Secret@127.0.0.1:27017/"})
    {
        try
        {
            Mongo::ClientPool::check(address, 27017);
        }
        catch (const Mongo::ConnectionException& e)
        {
            EXPECT_EQ(e.message().find("ecret"), std::string::npos) << e.message();
            EXPECT_EQ(e.message().find("ret@"), std::string::npos) << e.message();
        }
    }
    EXPECT_NO_THROW(Mongo::ClientPool::check("db.example", 27017));
    EXPECT_NO_THROW(Mongo::ClientPool::check("mongodb://u:p%40ss@db1,db2/?replicaSet=rs0", 0));
}

TEST(ClientPool, LeavesEveryPartOfTheUserInformationOutOfTheAddressItShows)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mongodb://user:pw@db/", "mongodb://db/"},
        {"mongodb://user:p@ss@127.0.0.1/", "mongodb://127.0.0.1/"},
        {"mongodb://user:p/s@ss@db1,db2/x?replicaSet=rs0", "mongodb://db1,db2/x?replicaSet=rs0"},
        {"mongodb+srv://u:p@cluster0.example/", "mongodb+srv://cluster0.example/"},
        {"mongodb://db/?appname=me@host", "mongodb://db/?appname=me@host"},
        {"mongodb://u:p@db/?appname=me@host", "mongodb://db/?appname=me@host"},
        {"db.example", "db.example"},
    };
    for (const auto& [address, shown] : cases)
        EXPECT_EQ(Mongo::ClientPool::withoutCredentials(address), shown) << address;
}

}  // namespace
