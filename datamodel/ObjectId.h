#pragma once

#include <Poco/MongoDB/ObjectId.h>

#include <string>
#include <unordered_map>

namespace DataModel
{

// Old id -> new id, as a copy or a merge of a study makes them. Every link of every item is
// looked up in it, so it is hashed rather than ordered.
using IdMap = std::unordered_map<std::string, std::string>;

// Makes a new object id: 12 bytes laid out as a MongoDB ObjectId (4 bytes of the time in seconds,
// 5 bytes chosen at random once per process, a 3-byte counter that starts at a random value),
// returned as 24 lower-case hexadecimal digits. Thread-safe; the counter is atomic.
std::string generateObjectId();

// True when text is exactly 24 hexadecimal digits (either case).
bool isObjectIdText(const std::string& text);

// The 12 bytes of an object id's text (24 hexadecimal digits, either case), or "" for any other
// text. For ids looked up by the thousand: no text conversion, no allocation.
std::string objectIdBytes(const std::string& text);
// An object id's text as the data model stores ids, in lower-case digits; any other text as it
// is. Ids from outside are accepted in either case.
std::string storedIdText(const std::string& text);

// The ObjectId for text. Throws Poco::InvalidArgumentException unless isObjectIdText(text):
// POCO's own parser reads past the end of a short text.
Poco::MongoDB::ObjectId::Ptr toObjectId(const std::string& text);

// The 24 lower-case hexadecimal digits of id.
std::string objectIdText(const Poco::MongoDB::ObjectId& id);

}  // namespace DataModel
