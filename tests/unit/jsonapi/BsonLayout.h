#pragma once

#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <string>
#include <vector>

namespace Testing
{

// Element names, BSON type numbers and order of a document at every depth, as one line:
// "name:type" pairs, scalar values after "=", sub-documents and arrays in braces.
inline std::string layout(const Poco::MongoDB::Document& document)
{
    std::vector<std::string> names;
    document.elementNames(names);
    std::string text;
    for (const std::string& name : names)
    {
        const Poco::MongoDB::Element::Ptr element = document.get(name);
        const int type = element->type();
        text += (text.empty() ? "" : " ") + name + ":" + std::to_string(type);
        if (type == 3)
            text += "{" + layout(*document.get<Poco::MongoDB::Document::Ptr>(name)) + "}";
        else if (type == 4)
            text += "{" + layout(*document.get<Poco::MongoDB::Array::Ptr>(name)) + "}";
        else if (type == 1 || type == 2 || type == 7 || type == 8 || type == 16)
            text += "=" + element->toString();
    }
    return text;
}

}  // namespace Testing
