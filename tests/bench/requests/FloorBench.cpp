// Measures a floor for a command that reads a design from the capture server and stores it:
// the processor time of parsing the capture server's replies with POCO's DOM parser and of
// building and walking the documents stored, as BSON with libbson, nothing else. The request
// benchmark (request_bench.py) saves both inputs from a command it ran and sets the command's
// processor time in the service beside this.
//
// usage: floor_bench REPLIES DOCUMENTS
// REPLIES holds the replies' bodies, each after its length as 4 bytes, little-endian;
// DOCUMENTS the documents as BSON, one after the other. Prints the processor seconds.

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/Node.h>
#include <Poco/SAX/InputSource.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::string fileText(const char* path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::vector<std::string> replies(const std::string& bytes)
{
    std::vector<std::string> found;
    for (std::size_t at = 0; at + 4 <= bytes.size();)
    {
        const auto* size = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::size_t length =
            size[0] | size[1] << 8 | size[2] << 16 | std::size_t(size[3]) << 24;
        found.push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    return found;
}

// Visits every node and reads every name and value, as a reader of the reply does.
std::size_t walk(Poco::XML::Node* node)
{
    std::size_t bytes = node->nodeName().size() + node->nodeValue().size();
    if (Poco::XML::NamedNodeMap* attributes = node->attributes())
    {
        for (unsigned long index = 0; index < attributes->length(); ++index)
            bytes += walk(attributes->item(index));
        attributes->release();
    }
    for (Poco::XML::Node* child = node->firstChild(); child; child = child->nextSibling())
        bytes += walk(child);
    return bytes;
}

std::size_t parseReplies(const std::vector<std::string>& bodies)
{
    std::size_t bytes = 0;
    for (const std::string& body : bodies)
    {
        std::istringstream stream(body);
        Poco::XML::InputSource source(stream);
        Poco::XML::DOMParser parser;
        Poco::AutoPtr<Poco::XML::Document> document = parser.parse(&source);
        bytes += walk(document);
    }
    return bytes;
}

// Copies every element of the document into built, reading each key and value.
std::size_t rebuild(bson_iter_t& iter, bson_t& built)
{
    std::size_t bytes = 0;
    while (bson_iter_next(&iter))
    {
        const char* key = bson_iter_key(&iter);
        const uint32_t keyLength = bson_iter_key_len(&iter);
        bytes += keyLength;
        bson_iter_t inner;
        bson_t child;
        if (BSON_ITER_HOLDS_DOCUMENT(&iter) && bson_iter_recurse(&iter, &inner))
        {
            bson_append_document_begin(&built, key, static_cast<int>(keyLength), &child);
            bytes += rebuild(inner, child);
            bson_append_document_end(&built, &child);
        }
        else if (BSON_ITER_HOLDS_ARRAY(&iter) && bson_iter_recurse(&iter, &inner))
        {
            bson_append_array_begin(&built, key, static_cast<int>(keyLength), &child);
            bytes += rebuild(inner, child);
            bson_append_array_end(&built, &child);
        }
        else
        {
            if (BSON_ITER_HOLDS_UTF8(&iter))
            {
                uint32_t length = 0;
                bytes += std::string(bson_iter_utf8(&iter, &length), length).size();
            }
            bson_append_iter(&built, key, static_cast<int>(keyLength), &iter);
        }
    }
    return bytes;
}

std::size_t buildDocuments(const std::string& bytes)
{
    std::size_t read = 0;
    bson_reader_t* reader =
        bson_reader_new_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    bool atEnd = false;
    while (const bson_t* document = bson_reader_read(reader, &atEnd))
    {
        bson_iter_t iter;
        bson_t built = BSON_INITIALIZER;
        if (bson_iter_init(&iter, document))
            read += rebuild(iter, built);
        read += built.len;
        bson_destroy(&built);
    }
    bson_reader_destroy(reader);
    return read;
}

double processorSeconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: floor_bench REPLIES DOCUMENTS\n");
        return 2;
    }
    const std::vector<std::string> bodies = replies(fileText(argv[1]));
    const std::string documents = fileText(argv[2]);
    const double start = processorSeconds();
    const std::size_t touched = parseReplies(bodies) + buildDocuments(documents);
    const double seconds = processorSeconds() - start;
    std::printf("%.3f\n", seconds);
    // The bytes touched, so that the work cannot be left out.
    std::fprintf(stderr, "%zu replies, %zu bytes touched\n", bodies.size(), touched);
    return 0;
}
