// Measures a floor for a command that reads a design from the capture server and stores it:
// the processor time of the work such a command cannot avoid, and nothing more. Expat, the
// parser the service reads replies with, parses each of the capture server's replies, and every
// element name, attribute name and value and text is copied into a text of its own, as the
// items made of a reply hold what they read; libbson decodes every value of every document the
// command stored and appends it, typed, to a document built anew, as a store builds what it sends;
// and for a command that loads a stored version first (a sync), every value of the loaded documents
// is decoded too. The request benchmark (request_bench.py) saves the inputs from a command it ran
// and sets the command's processor time in the service beside this.
//
// usage: floor_bench [--runs N] REPLIES STORED [LOADED]
// REPLIES holds the replies' bodies, each after its length as 4 bytes, little-endian; STORED
// and LOADED documents as BSON, one after the other. The work runs N times (default 12) and
// the least processor time of a run is printed, in seconds: the other runs are the same work
// with other programs in the way.

#include <expat.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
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

// What a reader of a reply keeps of it: every name, value and text, each copied into a text
// of its own, as the items made of a reply hold their values.
using Copied = std::vector<std::string>;

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes)
{
    auto& copied = *static_cast<Copied*>(data);
    copied.emplace_back(name);
    for (const XML_Char** attribute = attributes; *attribute; ++attribute)
        copied.emplace_back(*attribute);
}

void XMLCALL onText(void* data, const XML_Char* text, int length)
{
    static_cast<Copied*>(data)->emplace_back(text, static_cast<std::size_t>(length));
}

std::size_t parseReplies(const std::vector<std::string>& bodies)
{
    std::size_t touched = 0;
    // As the service reads replies: with namespaces, its separator a tab.
    XML_Parser parser = XML_ParserCreateNS(nullptr, '\t');
    for (const std::string& body : bodies)
    {
        Copied copied;
        XML_ParserReset(parser, nullptr);
        XML_SetUserData(parser, &copied);
        XML_SetElementHandler(parser, onStart, nullptr);
        XML_SetCharacterDataHandler(parser, onText);
        if (XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) != XML_STATUS_OK)
        {
            std::fprintf(stderr, "a reply is not XML: %s\n",
                         XML_ErrorString(XML_GetErrorCode(parser)));
            std::exit(1);
        }
        for (const std::string& text : copied)
            touched += text.size();
    }
    XML_ParserFree(parser);
    return touched;
}

// Decodes every value of the document into what an item holds (texts copied) and, with
// built, appends it typed to that document.
std::size_t decode(bson_iter_t& iter, bson_t* built, std::string& text)
{
    std::size_t touched = 0;
    while (bson_iter_next(&iter))
    {
        const char* key = bson_iter_key(&iter);
        const int keyLength = static_cast<int>(bson_iter_key_len(&iter));
        touched += static_cast<std::size_t>(keyLength);
        bson_iter_t inner;
        bson_t child;
        switch (bson_iter_type(&iter))
        {
            case BSON_TYPE_DOCUMENT:
            case BSON_TYPE_ARRAY:
            {
                const bool array = BSON_ITER_HOLDS_ARRAY(&iter);
                if (!bson_iter_recurse(&iter, &inner))
                    break;
                if (built)
                    array ? bson_append_array_begin(built, key, keyLength, &child)
                          : bson_append_document_begin(built, key, keyLength, &child);
                touched += decode(inner, built ? &child : nullptr, text);
                if (built)
                    array ? bson_append_array_end(built, &child)
                          : bson_append_document_end(built, &child);
                break;
            }
            case BSON_TYPE_UTF8:
            {
                uint32_t length = 0;
                const char* value = bson_iter_utf8(&iter, &length);
                text.assign(value, length);
                touched += text.size();
                if (built)
                    bson_append_utf8(built, key, keyLength, text.data(),
                                     static_cast<int>(text.size()));
                break;
            }
            case BSON_TYPE_INT32:
            {
                const int32_t value = bson_iter_int32(&iter);
                touched += static_cast<std::size_t>(value & 1);
                if (built)
                    bson_append_int32(built, key, keyLength, value);
                break;
            }
            case BSON_TYPE_INT64:
            {
                const int64_t value = bson_iter_int64(&iter);
                touched += static_cast<std::size_t>(value & 1);
                if (built)
                    bson_append_int64(built, key, keyLength, value);
                break;
            }
            case BSON_TYPE_DOUBLE:
            {
                const double value = bson_iter_double(&iter);
                touched += value > 0;
                if (built)
                    bson_append_double(built, key, keyLength, value);
                break;
            }
            case BSON_TYPE_BOOL:
            {
                const bool value = bson_iter_bool(&iter);
                touched += value;
                if (built)
                    bson_append_bool(built, key, keyLength, value);
                break;
            }
            case BSON_TYPE_OID:
            {
                bson_oid_t value;
                bson_oid_copy(bson_iter_oid(&iter), &value);
                touched += value.bytes[11];
                if (built)
                    bson_append_oid(built, key, keyLength, &value);
                break;
            }
            case BSON_TYPE_DATE_TIME:
            {
                const int64_t value = bson_iter_date_time(&iter);
                touched += static_cast<std::size_t>(value & 1);
                if (built)
                    bson_append_date_time(built, key, keyLength, value);
                break;
            }
            default:
                ++touched;
                if (built)
                    bson_append_iter(built, key, keyLength, &iter);
                break;
        }
    }
    return touched;
}

std::size_t decodeDocuments(const std::string& bytes, bool rebuild)
{
    std::size_t touched = 0;
    std::string text;
    bson_reader_t* reader =
        bson_reader_new_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    bool atEnd = false;
    while (const bson_t* document = bson_reader_read(reader, &atEnd))
    {
        bson_iter_t iter;
        bson_t built = BSON_INITIALIZER;
        if (bson_iter_init(&iter, document))
            touched += decode(iter, rebuild ? &built : nullptr, text);
        touched += built.len;
        bson_destroy(&built);
    }
    bson_reader_destroy(reader);
    return touched;
}

double processorSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 12;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0)
    {
        runs = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    if (argc - first != 2 && argc - first != 3)
    {
        std::fprintf(stderr, "usage: floor_bench [--runs N] REPLIES STORED [LOADED]\n");
        return 2;
    }
    const std::vector<std::string> bodies = replies(fileText(argv[first]));
    const std::string stored = fileText(argv[first + 1]);
    const std::string loaded = argc - first == 3 ? fileText(argv[first + 2]) : std::string();
    double least = 0;
    std::size_t touched = 0;
    for (int run = 0; run < runs; ++run)
    {
        const double start = processorSeconds();
        touched =
            parseReplies(bodies) + decodeDocuments(stored, true) + decodeDocuments(loaded, false);
        const double seconds = processorSeconds() - start;
        least = run == 0 ? seconds : std::min(least, seconds);
    }
    std::printf("%.4f\n", least);
    // The bytes touched, so that the work cannot be left out.
    std::fprintf(stderr, "%zu replies, %zu bytes touched, least of %d runs\n", bodies.size(),
                 touched, runs);
    return 0;
}
