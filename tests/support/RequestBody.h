#pragma once

#include <Poco/Dynamic/Struct.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <string>

namespace Testing
{

// A request body as the JSON:API handler hands it over: the parsed JSON as dynamic structures.
inline Poco::Dynamic::Struct<std::string> parseBody(const std::string& json)
{
    return Poco::JSON::Object::makeStruct(
        Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>());
}

}  // namespace Testing
