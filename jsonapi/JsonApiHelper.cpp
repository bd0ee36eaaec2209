#include "jsonapi/JsonApiHelper.h"

void JsonApiHelper::Settings::setJsonApiPrefix(const std::string& prefix)
{
    jsonApiPrefix = prefix;
}

void JsonApiHelper::Settings::setHost(const std::string& newHost)
{
    host = newHost;
}

void JsonApiHelper::Settings::setPort(int newPort)
{
    port = newPort;
}

void JsonApiHelper::Settings::setJsonIndent(int indent)
{
    jsonIndent = indent;
}
