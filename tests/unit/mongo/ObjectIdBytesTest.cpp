#include <Poco/MongoDB/ObjectId.h>
#include <gtest/gtest.h>

#include <string>

#include "mongo/ObjectIdBytes.h"

namespace
{

// Every hexadecimal digit in both places of a byte, and the extremes; of ids the service made
// and of POCO's own, whose bytes come from POCO's writer.
TEST(ObjectIdBytes, TextAndBytesAreThoseOfPoco)
{
    for (const std::string hex :
         {"000000000000000000000000", "ffffffffffffffffffffffff", "0123456789abcdef01234567",
          "fedcba9876543210a5b4c3d2", "89ABCDEF0123456789abcdef"})
    {
        const Poco::MongoDB::ObjectId poco(hex);
        const Poco::MongoDB::ObjectId::Ptr made = Mongo::objectIdFromHex(hex);
        for (const Poco::MongoDB::ObjectId* id : {&poco, made.get()})
        {
            SCOPED_TRACE(hex + (id == &poco ? " of POCO" : " made"));
            EXPECT_EQ(id->toString(), poco.toString());
            EXPECT_EQ(Mongo::objectIdHex(*id), poco.toString());

            std::string bytes = "prefix";
            Mongo::appendObjectIdBytes(bytes, *id);
            ASSERT_EQ(bytes.size(), 6u + 12u);
            for (std::size_t i = 0; i < 12; ++i)
                EXPECT_EQ(static_cast<unsigned char>(bytes[6 + i]),
                          std::stoul(poco.toString().substr(2 * i, 2), nullptr, 16))
                    << "byte " << i;
            EXPECT_EQ(Mongo::objectIdFromBytes(bytes.data() + 6)->toString(), poco.toString());
        }
    }
}

}  // namespace
